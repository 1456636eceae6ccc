// The one owner of the platform's port while `kinetra serve` runs: a thread
// reads uploads without pause so that every client sees the newest, and
// moves and flushes take the same handle between two reads.
#pragma once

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

class platform {
  public:
    // Takes an open handle and starts reading; the handle is closed on
    // destruction.
    explicit platform(axis_handle *handle);
    ~platform();
    platform(const platform &) = delete;
    platform &operator=(const platform &) = delete;

    move_result move(const kinetra::tool::move_request &request);
    void flush();

    std::optional<upload_snapshot> newest() const;
    // Waits up to `timeout` for an upload with a seq above `after`.
    std::optional<upload_snapshot> wait_newer(std::uint64_t after,
                                              std::chrono::milliseconds timeout) const;
    std::optional<failure> last_error() const;
    // Uploads received in the last two seconds, per second.
    double upload_rate() const;
    void stop();

  private:
    void read_loop();
    void note_failure(std::int32_t code, const std::string &message);

    axis_handle *handle_;
    std::mutex handle_mutex_;             // one call on the handle at a time
    std::atomic<int> callers_waiting_{0}; // moves and flushes wanting the handle
    mutable std::mutex state_mutex_;
    mutable std::condition_variable state_changed_;
    std::optional<upload_snapshot> newest_;
    std::optional<failure> last_error_;
    std::chrono::steady_clock::time_point rate_window_[128]{};
    std::size_t rate_next_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

} // namespace kinetra::serve
