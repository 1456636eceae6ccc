/*
 * Runs a reader thread that does the reading on the platform's serial handle and lets moves and
 * flushes borrow the handle between reads. read_loop waits for bytes through port_watch when it is
 * usable. read_once then reads one upload under handle_mutex_, and publish stores it under
 * state_mutex_ with a rising seq, into a 64-slot ring and a rate window, and wakes waiters.
 * Failures and silences go to last_error_. callers_waiting_ makes the reader yield to a pending
 * move or flush. stop() sets stopping_, wakes waiters and joins the reader, and runs before the
 * handle is closed.
 */
#include "platform.h"

#include <algorithm>
#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace kinetra::serve {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// As the library's read: nothing in about 500 ms is a silent platform.
constexpr milliseconds silence{500};
// How often a waiting reader looks at stopping_.
constexpr milliseconds watch_slice{100};
// An upload frame is 19 bytes: 1.7 ms at 115200 baud 8N1. A reader woken by
// its first byte waits this long for the rest off the handle rather than in
// the library's read, on it, where a move would wait behind it.
constexpr std::size_t upload_frame_bytes = 19;
// 2 ms covers a 19-byte frame's 1.7 ms on the wire, with some margin.
constexpr std::chrono::microseconds rest_of_frame{2000};

// A silence has no library message, so only the gloss is filled; other codes keep the library's
// text next to its gloss.
failure describe(std::int32_t code, const std::string &message) {
    if (code == AXIS_E_SILENT) {
        return {code, "", "nothing received from the platform in about 500 ms"};
    }
    return {code, message, kinetra::tool::gloss(message)};
}

} // namespace

#ifndef _WIN32

// O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NONBLOCK keeps
// the open from blocking; a failed open leaves fd_ at -1, and the watch is then unusable.
port_watch::port_watch(const std::string &port)
    : fd_(::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}

port_watch::~port_watch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

port_watch::event port_watch::wait(milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A timeout, or a signal interrupting poll, counts as quiet; the reader simply tries again on
    // its next slice.
    if (rc == 0 || (rc < 0 && errno == EINTR)) {
        return event::quiet;
    }
    // Any other poll error, or a hangup, error or invalid-descriptor flag, reports gone and leaves
    // it to the library's read to say what failed.
    if (rc < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return event::gone;
    }
    return event::bytes;
}

std::size_t port_watch::waiting() const {
    int count = 0;
    // FIONREAD gives the bytes queued for reading; a failed ioctl and a zero count both give 0.
    return ::ioctl(fd_, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

#else

// fd_ keeps its default of -1 here, so usable() is false and the reader never calls the stub wait.
port_watch::port_watch(const std::string &) {}
port_watch::~port_watch() = default;
port_watch::event port_watch::wait(milliseconds) const { return event::gone; }
std::size_t port_watch::waiting() const { return 0; }

#endif

// The moved-from watch is set to -1 so that its destructor does not close the descriptor now held
// here.
port_watch::port_watch(port_watch &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

platform::platform(axis_handle *handle, port_watch watch)
    : handle_(handle), watch_(std::move(watch)) {
    // Flushing before the thread starts means that seq 1 is the first upload read after the server
    // took the port.
    axis_flush(handle_); // only what the platform sends from now on counts
    reader_ = std::thread([this] { read_loop(); });
}

platform::~platform() {
    // The reader is joined before axis_close, so no read is still running on the handle when it
    // closes.
    stop();
    axis_close(handle_);
}

void platform::stop() {
    stopping_ = true;
    // Wakes wait_newer and wait_next callers, so they see stopping_ without waiting out their
    // timeouts.
    state_changed_.notify_all();
    if (reader_.joinable()) {
        reader_.join();
    }
}

void platform::read_loop() {
    auto quiet_since = clock::now(); // the last upload, or the last time silence was noted
    while (!stopping_) {
        if (wait_for_bytes(quiet_since)) {
            read_once(quiet_since);
        }
    }
}

bool platform::wait_for_bytes(clock::time_point &quiet_since) {
    // Without a watch every turn reads, and the library's own read sets the pace.
    if (!watch_.usable()) {
        return true;
    }
    switch (watch_.wait(watch_slice)) {
    case port_watch::event::quiet:
        // With 100 ms slices, five quiet slices in a row reach 500 ms and note one silence;
        // quiet_since then restarts, so the next silence is noted 500 ms later.
        if (clock::now() - quiet_since >= silence) {
            note_failure(AXIS_E_SILENT, ""); // once each 500 ms, as the library's read would
            quiet_since = clock::now();
        }
        return false;
    case port_watch::event::bytes:
        // If less than a whole frame has arrived, the reader sleeps 2 ms off the handle, so the
        // read that follows finds the whole upload.
        if (watch_.waiting() < upload_frame_bytes) {
            std::this_thread::sleep_for(rest_of_frame);
        }
        return true;
    case port_watch::event::gone: break; // the read says what happened, and paces itself
    }
    return true;
}

void platform::read_once(clock::time_point &quiet_since) {
    // A move or flush waiting for the handle goes first: the reader would
    // otherwise take it straight back.
    while (callers_waiting_.load() > 0 && !stopping_) {
        // The reader spins here while a move or flush has announced itself but has not yet locked
        // handle_mutex_.
        std::this_thread::yield();
    }
    axis_upload up{};
    std::int32_t result = 0;
    std::string message;
    {
        const std::lock_guard<std::mutex> lock(handle_mutex_);
        result = axis_read_upload(handle_, &up);
        // Silence has its own description, so the library's message is fetched only for other
        // failures, and while the handle is still held.
        if (result != AXIS_OK && result != AXIS_E_SILENT) {
            message = axis_get_error(handle_);
        }
    }
    if (result != AXIS_OK) {
        note_failure(result, message);
        return;
    }
    // Only a good upload restarts the silence clock.
    quiet_since = clock::now();
    publish(up, quiet_since);
}

void platform::publish(const axis_upload &up, clock::time_point now) {
    {
        const std::lock_guard<std::mutex> lock(state_mutex_);
        // seq starts at 1 and rises by one per upload, which leaves 0 free to mean "none yet" for
        // wait_next and seq_at_send.
        const std::uint64_t seq = newest_ ? newest_->seq + 1 : 1;
        newest_ = upload_snapshot{up, seq, now};
        // Slot seq % 64: seq 65 overwrites seq 1, so the ring holds the 64 newest uploads.
        kept_[seq % kept_uploads] = *newest_;
        // The 128 newest receive times are kept, which is enough to count up to 64 uploads a
        // second over two seconds.
        rate_window_[rate_next_] = now;
        rate_next_ = (rate_next_ + 1) % std::size(rate_window_);
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    state_changed_.notify_all();
}

void platform::note_failure(std::int32_t code, const std::string &message) {
    const std::lock_guard<std::mutex> lock(state_mutex_);
    last_error_ = describe(code, message);
}

move_result platform::move(const kinetra::tool::move_request &request) {
    using kind = kinetra::tool::move_request::kind;
    move_result r;
    const auto &[x, y, z] = request.axes;
    // Announced before locking so the reader yields, and withdrawn once the lock is held, because
    // the reader no longer needs to stand back.
    ++callers_waiting_;
    {
        const std::lock_guard<std::mutex> lock(handle_mutex_);
        --callers_waiting_;
        switch (request.what) {
        case kind::single: {
            // The single form fills one entry of axes, the one at the index of its letter.
            const axis_motion &a = request.axes[static_cast<std::size_t>(request.axis - 'x')];
            r.sent = request.axis == 'x'   ? axis_x_move(handle_, a.target, a.aux1, a.aux2)
                     : request.axis == 'y' ? axis_y_move(handle_, a.target, a.aux1, a.aux2)
                                           : axis_z_move(handle_, a.target, a.aux1, a.aux2);
            break;
        }
        case kind::absolute: r.sent = axis_xyz_abs_move(handle_, &x, &y, &z); break;
        case kind::relative: r.sent = axis_xyz_rel_move(handle_, &x, &y, &z); break;
        }
        // The expected frame length is 12 bytes for one axis and 24 for three; the server compares
        // sent against it to detect a short write.
        r.frame_size = request.what == kind::single ? 12 : 24;
        {
            // Uploads read from here on were sent after the frame.
            const std::lock_guard<std::mutex> state(state_mutex_);
            // Read while the handle is still held, so any upload with a higher seq was read after
            // the frame went out.
            r.seq_at_send = newest_ ? newest_->seq : 0;
        }
        if (r.sent < 0) {
            // A negative result is a refusal, and the library's message is read before the handle
            // is released.
            r.refused = describe(r.sent, axis_get_error(handle_));
        }
    }
    if (r.refused) {
        // Recorded after the handle is released; note_failure takes only state_mutex_.
        note_failure(r.refused->code, r.refused->message);
    }
    return r;
}

void platform::flush() {
    // Same announce-then-lock order as move, so the reader yields to the flush.
    ++callers_waiting_;
    const std::lock_guard<std::mutex> lock(handle_mutex_);
    --callers_waiting_;
    axis_flush(handle_);
}

std::optional<upload_snapshot> platform::newest() const {
    const std::lock_guard<std::mutex> lock(state_mutex_);
    return newest_;
}

std::optional<upload_snapshot> platform::wait_newer(std::uint64_t after,
                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_mutex_);
    // The predicate guards against spurious wakeups; stopping ends the wait early, and the result
    // is then nullopt unless a newer upload had already arrived.
    state_changed_.wait_for(lock, timeout,
                            [&] { return stopping_.load() || (newest_ && newest_->seq > after); });
    if (newest_ && newest_->seq > after) {
        return newest_;
    }
    return std::nullopt;
}

std::optional<upload_snapshot> platform::wait_next(std::uint64_t after,
                                                   std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_mutex_);
    state_changed_.wait_for(lock, timeout,
                            [&] { return stopping_.load() || (newest_ && newest_->seq > after); });
    if (!newest_ || newest_->seq <= after) {
        return std::nullopt;
    }
    if (after == 0) {
        // A new follower (after == 0) starts at the newest upload, not at seq 1.
        return newest_;
    }
    const std::uint64_t oldest_kept =
        newest_->seq >= kept_uploads ? newest_->seq - kept_uploads + 1 : 1;
    // With newest seq 100, the oldest kept is 37: a follower at 10 resumes at 37, and one at 50
    // gets 51 from slot 51 % 64.
    return kept_[std::max(after + 1, oldest_kept) % kept_uploads];
}

std::optional<failure> platform::last_error() const {
    const std::lock_guard<std::mutex> lock(state_mutex_);
    return last_error_;
}

double platform::upload_rate() const {
    const auto now = clock::now();
    const std::lock_guard<std::mutex> lock(state_mutex_);
    const auto recent =
        std::count_if(std::begin(rate_window_), std::end(rate_window_), [&](clock::time_point t) {
            // Zero time points are slots never written. The receipts within the last 2 s are
            // counted and the count is halved, so 40 recent receipts give 20.0.
            return t.time_since_epoch().count() != 0 && now - t <= std::chrono::seconds(2);
        });
    return static_cast<double>(recent) / 2.0;
}

} // namespace kinetra::serve
