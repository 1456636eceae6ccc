#include "platform.h"

#include <algorithm>

namespace kinetra::serve {

namespace {

using clock = std::chrono::steady_clock;

failure describe(std::int32_t code, const std::string &message) {
    if (code == AXIS_E_SILENT) {
        return {code, "", "nothing received from the platform in about 500 ms"};
    }
    return {code, message, kinetra::tool::gloss(message)};
}

} // namespace

platform::platform(axis_handle *handle) : handle_(handle) {
    axis_flush(handle_); // only what the platform sends from now on counts
    reader_ = std::thread([this] { read_loop(); });
}

platform::~platform() {
    stop();
    axis_close(handle_);
}

void platform::stop() {
    stopping_ = true;
    state_changed_.notify_all();
    if (reader_.joinable()) {
        reader_.join();
    }
}

void platform::read_loop() {
    while (!stopping_) {
        // A move or flush waiting for the handle goes first: the reader
        // would otherwise take it straight back.
        while (callers_waiting_.load() > 0 && !stopping_) {
            std::this_thread::yield();
        }
        axis_upload up{};
        std::int32_t result = 0;
        std::string message;
        {
            const std::lock_guard<std::mutex> lock(handle_mutex_);
            result = axis_read_upload(handle_, &up);
            if (result != AXIS_OK && result != AXIS_E_SILENT) {
                message = axis_get_error(handle_);
            }
        }
        if (result != AXIS_OK) {
            note_failure(result, message);
            continue;
        }
        const auto now = clock::now();
        {
            const std::lock_guard<std::mutex> lock(state_mutex_);
            const std::uint64_t seq = newest_ ? newest_->seq + 1 : 1;
            newest_ = upload_snapshot{up, seq, now};
            rate_window_[rate_next_] = now;
            rate_next_ = (rate_next_ + 1) % std::size(rate_window_);
        }
        state_changed_.notify_all();
    }
}

void platform::note_failure(std::int32_t code, const std::string &message) {
    const std::lock_guard<std::mutex> lock(state_mutex_);
    last_error_ = describe(code, message);
}

move_result platform::move(const kinetra::tool::move_request &request) {
    using kind = kinetra::tool::move_request::kind;
    move_result r;
    const auto &[x, y, z] = request.axes;
    ++callers_waiting_;
    {
        const std::lock_guard<std::mutex> lock(handle_mutex_);
        --callers_waiting_;
        switch (request.what) {
        case kind::single: {
            const axis_motion &a = request.axes[static_cast<std::size_t>(request.axis - 'x')];
            r.sent = request.axis == 'x'   ? axis_x_move(handle_, a.target, a.aux1, a.aux2)
                     : request.axis == 'y' ? axis_y_move(handle_, a.target, a.aux1, a.aux2)
                                           : axis_z_move(handle_, a.target, a.aux1, a.aux2);
            break;
        }
        case kind::absolute: r.sent = axis_xyz_abs_move(handle_, &x, &y, &z); break;
        case kind::relative: r.sent = axis_xyz_rel_move(handle_, &x, &y, &z); break;
        }
        r.frame_size = request.what == kind::single ? 12 : 24;
        {
            // Uploads read from here on were sent after the frame.
            const std::lock_guard<std::mutex> state(state_mutex_);
            r.seq_at_send = newest_ ? newest_->seq : 0;
        }
        if (r.sent < 0) {
            r.refused = describe(r.sent, axis_get_error(handle_));
        }
    }
    if (r.refused) {
        note_failure(r.refused->code, r.refused->message);
    }
    return r;
}

void platform::flush() {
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
    state_changed_.wait_for(lock, timeout,
                            [&] { return stopping_.load() || (newest_ && newest_->seq > after); });
    if (newest_ && newest_->seq > after) {
        return newest_;
    }
    return std::nullopt;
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
            return t.time_since_epoch().count() != 0 && now - t <= std::chrono::seconds(2);
        });
    return static_cast<double>(recent) / 2.0;
}

} // namespace kinetra::serve
