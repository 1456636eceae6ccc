// The one owner of the platform's port while `kinetra serve` runs: a thread
// reads every upload as it arrives, and moves and flushes take the same
// handle between two reads.
//
// When to read: axis_read_upload returns at once when an upload waits, but
// a read that finds the port empty pauses 100 ms before it looks again. Read
// without pause, the loop lands in that pause about once an upload: it sees
// about 10 of 20 uploads a second (each read keeps only the newest) and holds
// a move back for up to 100 ms. So the reader first waits, off the handle,
// for bytes to arrive (port_watch) and reads only then: every read finds its
// upload and is over in microseconds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <kinetra.h>

#include "commands.h"

namespace kinetra::serve {

// A failed call's result code, the library's message and its English gloss.
struct failure {
    std::int32_t code = 0;
    std::string message;
    std::string gloss;
};

struct upload_snapshot {
    axis_upload upload{};
    std::uint64_t seq = 0; // 1 for the first upload received, one more for each after
    std::chrono::steady_clock::time_point received;
};

// What a move did: the bytes written, or why it was refused.
struct move_result {
    std::int32_t sent = 0;
    std::int32_t frame_size = 12;
    std::optional<failure> refused;
    std::uint64_t seq_at_send = 0; // the newest upload's seq when the frame was written
};

// A second descriptor on the platform's port that is never read or written:
// poll() on it says when the port has received bytes. It must be opened
// before axis_init, which makes the port refuse later opens. Not usable
// where the OS has no such watch (Windows) or the open failed: the reader
// then reads without pause.
class port_watch {
  public:
    enum class event { bytes, quiet, gone };

    port_watch() = default;
    explicit port_watch(const std::string &port);
    ~port_watch();
    port_watch(port_watch &&other) noexcept;
    port_watch &operator=(port_watch &&) = delete;
    port_watch(const port_watch &) = delete;
    port_watch &operator=(const port_watch &) = delete;

    bool usable() const { return fd_ >= 0; }
    // bytes: something waits; quiet: nothing came within `timeout`; gone:
    // the port hung up or failed (the library's read then says how).
    event wait(std::chrono::milliseconds timeout) const;
    // Bytes received and not yet read, or 0 when unknown.
    std::size_t waiting() const;

  private:
    int fd_ = -1;
};

class platform {
  public:
    // Takes an open handle and starts reading; the handle is closed on
    // destruction. With a usable watch on the same port, reads wait for
    // bytes; without, they follow each other without pause.
    explicit platform(axis_handle *handle, port_watch watch = {});
    ~platform();
    platform(const platform &) = delete;
    platform &operator=(const platform &) = delete;

    move_result move(const kinetra::tool::move_request &request);
    void flush();

    std::optional<upload_snapshot> newest() const;
    // Waits up to `timeout` for an upload with a seq above `after`; returns
    // the newest.
    std::optional<upload_snapshot> wait_newer(std::uint64_t after,
                                              std::chrono::milliseconds timeout) const;
    // As wait_newer, but returns the upload right after `after` (the newest
    // when `after` is 0), so that a follower sees every upload in order. One
    // that falls more than `kept_uploads` behind resumes at the oldest kept.
    std::optional<upload_snapshot> wait_next(std::uint64_t after,
                                             std::chrono::milliseconds timeout) const;
    static constexpr std::size_t kept_uploads = 64; // 3.2 s at 20 a second
    std::optional<failure> last_error() const;
    // Uploads received in the last two seconds, per second.
    double upload_rate() const;
    void stop();

  private:
    void read_loop();
    // Waits for bytes when there is a watch; false when the reader should
    // not read this time round.
    bool wait_for_bytes(std::chrono::steady_clock::time_point &quiet_since);
    void read_once(std::chrono::steady_clock::time_point &quiet_since);
    void publish(const axis_upload &up, std::chrono::steady_clock::time_point now);
    void note_failure(std::int32_t code, const std::string &message);

    axis_handle *handle_;
    port_watch watch_;
    std::mutex handle_mutex_;             // one call on the handle at a time
    std::atomic<int> callers_waiting_{0}; // moves and flushes wanting the handle
    mutable std::mutex state_mutex_;
    mutable std::condition_variable state_changed_;
    std::optional<upload_snapshot> newest_;
    std::array<upload_snapshot, kept_uploads> kept_{}; // seq s at kept_[s % kept_uploads]
    std::optional<failure> last_error_;
    std::chrono::steady_clock::time_point rate_window_[128]{};
    std::size_t rate_next_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

} // namespace kinetra::serve
