// The spy's second thread: decodes what the relay read and writes the log,
// so that the relay's own thread does nothing but move bytes. The relay
// hands over each chunk it read with its stamp, each note and each count of
// bytes not forwarded, in the order they happened; the decoder passes them on
// to the sinks in that order.
//
// Handing over takes a lock that is rarely contended and no system call
// while the decoder is busy or waiting on its short timer: it looks for work
// every few milliseconds while the line is busy, and only once the line has
// been idle for a while does it sleep until woken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_parser.h"
#include "wire_event.h"

namespace kinetra::spy {

class decoder {
  public:
    using event_sink = std::function<void(const wire_event &)>;
    using note_sink = std::function<void(const stamp &, const std::string &)>;
    using unforwarded_sink = std::function<void(direction, std::uint64_t)>;

    decoder() = default;
    ~decoder();
    decoder(const decoder &) = delete;
    decoder &operator=(const decoder &) = delete;

    // Starts the thread; the sinks are called on it, and only until stop().
    void start(event_sink events, note_sink notes, unforwarded_sink unforwarded);
    // Passes on everything handed over, then ends the thread.
    void stop();

    // From the relay's thread.
    void read(direction dir, const stamp &when, const std::uint8_t *bytes, std::size_t n);
    void note(const stamp &when, std::string text);
    void unforwarded(direction dir, std::uint64_t n);
    // The direction went quiet: a frame still incomplete will not be completed.
    void quiet(direction dir);
    // Both streams ended.
    void finish();

  private:
    enum class item_kind : std::uint8_t { read, note, unforwarded, quiet, finish };

    struct item {
        item_kind kind;
        direction dir;
        stamp when;
        std::vector<std::uint8_t> bytes; // read
        std::string text;                // note
        std::uint64_t count = 0;         // unforwarded
    };

    void hand_over(item &&i);
    void run();
    void pass_on(const item &i);
    stream_parser &parser(direction dir) {
        return dir == direction::to_platform ? to_platform_ : to_host_;
    }

    event_sink events_;
    note_sink notes_;
    unforwarded_sink unforwarded_;
    stream_parser to_platform_{direction::to_platform};
    stream_parser to_host_{direction::to_host};

    std::mutex lock_;
    std::condition_variable work_;
    std::vector<item> queue_;
    bool sleeping_ = false; // until woken: the relay must notify
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace kinetra::spy
