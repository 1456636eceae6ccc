/*
 * Implements the bench tool's commands on the library's C interface. Each run_* function opens the
 * port through open_handle, which calls axis_close on every return path, and then flushes pending
 * input so that only uploads sent afterwards count. run_move can first work out where the move
 * should end, then sends the move, and then waits through profile::wait_for_arrival, turning the
 * reason into an exit code. run_watch reads uploads in a loop and keeps a two-second rate window,
 * printing text or JSON and optionally recording to CSV. Failed results are turned into readable
 * text by explain, which adds gloss's English for the library's known messages.
 */
#include "commands.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "os_error.h"
#include "stop_signals.h"

#include "json_text.h"
#include "named_output.h"

namespace kinetra::tool {

namespace {

// Pairs one exact library message with its English text. gloss compares by full string equality.
struct message_gloss {
    const char *message;
    const char *english;
};

// Scanned in order, start to end. A message not listed here has no gloss.
constexpr message_gloss glosses[] = {
    {"X轴超出限位", "X axis beyond its limit"}, {"Y轴超出限位", "Y axis beyond its limit"},
    {"Z轴超出限位", "Z axis beyond its limit"}, {"串口发送失败", "serial send failed"},
    {"未找到上传帧", "no upload frame found"},  {"CRC校验失败", "CRC check failed"},
    {"载荷不足", "payload too short"},
};

// Decides whether run_watch redraws one line in place or prints one line per read.
bool stdout_is_a_terminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stdout)) != 0;
#else
    return ::isatty(STDOUT_FILENO) != 0;
#endif
}

// A handle closed on every way out of a command.
struct open_handle {
    // Null when the open failed. Each command checks it before using the port.
    axis_handle *h;
    // Opening here means a failed open has already been reported on standard error.
    explicit open_handle(const connection &c) : h(open_or_report(c)) {}
    ~open_handle() { axis_close(h); }
    // Copying is deleted so that axis_close runs exactly once for each opened handle.
    open_handle(const open_handle &) = delete;
    open_handle &operator=(const open_handle &) = delete;
};

} // namespace

// Returns "" rather than null for unknown text, so callers can test the first character or embed
// the result directly in JSON.
const char *gloss(const std::string &message) {
    for (const auto &g : glosses) {
        if (message == g.message) {
            return g.english;
        }
    }
    return "";
}

// AXIS_E_SILENT and AXIS_E_NULL get fixed descriptions. Every other result uses the library's last
// message for the handle. For example, the message "载荷不足" with result R gives "载荷不足 (payload too
// short) [result R]".
std::string explain(std::int32_t result, axis_handle *handle) {
    const std::string code = " [result " + std::to_string(result) + "]";
    switch (result) {
    case AXIS_E_SILENT: return "nothing received from the platform in about 500 ms" + code;
    case AXIS_E_NULL: return "null handle or record" + code;
    default: break;
    }
    const std::string message = axis_get_error(handle);
    const char *english = gloss(message);
    // The parenthesised gloss appears only when gloss found one. The "[result N]" suffix is always
    // kept.
    return message + (*english != '\0' ? std::string(" (") + english + ")" : "") + code;
}

axis_handle *open_or_report(const connection &c) {
    // Clears any earlier OS error, so that the error reported on failure belongs to this open.
    kinetra::tool::clear_os_error();
    // A null limits pointer is passed when no --limits window was given.
    axis_handle *h = axis_init(c.port.c_str(), c.head, c.limits ? &*c.limits : nullptr);
    if (h == nullptr) {
        std::fprintf(stderr, "kinetra: cannot open %s: %s\n", c.port.c_str(),
                     kinetra::tool::last_os_error().c_str());
    }
    return h;
}

std::string upload_json(const axis_upload &up) { return json_line(upload_object(up)); }

// Each word is padded to six columns, so lines printed one after another line up.
std::string upload_text(const axis_upload &up) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "byte0 0x%02X  word1 %6d  word2 %6d  word3 %6d  tail %02X %02X %02X %02X %02X "
                  "%02X",
                  up.byte0, up.word1, up.word2, up.word3, up.tail[0], up.tail[1], up.tail[2],
                  up.tail[3], up.tail[4], up.tail[5]);
    return text;
}

int exit_code_of(profile::arrival_reason reason) {
    switch (reason) {
    case profile::arrival_reason::arrived: return exit_ok;
    case profile::arrival_reason::timeout: return exit_timeout;
    case profile::arrival_reason::no_start: return exit_no_start;
    case profile::arrival_reason::not_settled: return exit_not_settled;
    // Any reason not listed above maps to exit_silent.
    default: return exit_silent;
    }
}

namespace {

// Sends the move; says what was sent, or why it failed.
bool send_move(axis_handle *h, const move_request &m) {
    // A non-negative result is the number of bytes written. A single-axis frame is 12 bytes, and
    // the three-axis frames are 24, as set below.
    std::int32_t result = 0;
    std::int32_t frame_size = 12;
    std::string what;
    const auto &[x, y, z] = m.axes;
    switch (m.what) {
    case move_request::kind::single: {
        // Picks the motion slot of the named axis: 'x' is 0, 'y' is 1 and 'z' is 2.
        const axis_motion &a = m.axes[static_cast<std::size_t>(m.axis - 'x')];
        what = std::string("move ") + m.axis + " " + std::to_string(a.target);
        // Only 'x' and 'y' are tested. Any other axis character goes to axis_z_move.
        result = m.axis == 'x'   ? axis_x_move(h, a.target, a.aux1, a.aux2)
                 : m.axis == 'y' ? axis_y_move(h, a.target, a.aux1, a.aux2)
                                 : axis_z_move(h, a.target, a.aux1, a.aux2);
        break;
    }
    case move_request::kind::absolute:
    case move_request::kind::relative: {
        const bool absolute = m.what == move_request::kind::absolute;
        what = std::string(absolute ? "move-abs " : "move-rel ") + std::to_string(x.target) + " " +
               std::to_string(y.target) + " " + std::to_string(z.target);
        result = absolute ? axis_xyz_abs_move(h, &x, &y, &z) : axis_xyz_rel_move(h, &x, &y, &z);
        frame_size = 24;
        break;
    }
    }
    // A negative result is a library error, explained with its message.
    if (result < 0) {
        std::fprintf(stderr, "kinetra: %s failed: %s\n", what.c_str(), explain(result, h).c_str());
        return false;
    }
    // A short count means the write timed out partway through, so a partial frame is also reported
    // as a failure.
    if (result < frame_size) {
        std::fprintf(stderr, "kinetra: %s: only %d of %d bytes sent before the write timed out\n",
                     what.c_str(), result, frame_size);
        return false;
    }
    std::printf("%s: sent %d bytes\n", what.c_str(), result);
    std::fflush(stdout);
    return true;
}

// Where an absolute or single-axis move ends.
profile::axis_targets absolute_targets(const move_request &m) {
    // For a single-axis move, only that axis gets a target and the other two keep their default
    // entries. So the wait watches only the axis that was told to move, the same rule check_wait
    // uses.
    profile::axis_targets targets;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        if (m.what != move_request::kind::single ||
            axis == static_cast<std::size_t>(m.axis - 'x')) {
            targets[axis] = m.axes[axis].target;
        }
    }
    return targets;
}

// Where a relative move ends, from an upload read just before it.
std::optional<profile::axis_targets> relative_targets(axis_handle *h, const move_request &m,
                                                      const profile::platform_profile &p) {
    // This read follows run_move's flush, so it reports where the platform is just before the
    // move. It must succeed before anything is sent.
    axis_upload before{};
    const std::int32_t result = axis_read_upload(h, &before);
    if (result != AXIS_OK) {
        std::fprintf(stderr, "kinetra: move-rel --wait: where the platform is now is unknown: %s\n",
                     explain(result, h).c_str());
        return std::nullopt;
    }
    try {
        // profile::relative_targets derives the end positions from this upload and the requested
        // offsets. When it throws, the move is never sent.
        return profile::relative_targets(p, before,
                                         {m.axes[0].target, m.axes[1].target, m.axes[2].target});
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "kinetra: move-rel --wait: %s; nothing sent\n", e.what());
        return std::nullopt;
    }
}

int report_wait(const profile::platform_profile &p, const profile::arrival_result &r) {
    // Describes the last upload seen through the profile's names, or says "no upload" when none
    // arrived.
    const std::string last = r.last ? named_text(p, *r.last) : "no upload";
    char head[96];
    std::snprintf(head, sizeof head,
                  "%s after %.2f s, %u uploads; last: ", profile::reason_name(r.reason), r.seconds,
                  r.uploads);
    // Only an arrival is printed on standard output. Every other reason goes to standard error
    // with the tool's prefix.
    if (r.reason == profile::arrival_reason::arrived) {
        std::printf("%s%s\n", head, last.c_str());
    } else {
        std::fprintf(stderr, "kinetra: %s%s\n", head, last.c_str());
    }
    return exit_code_of(r.reason);
}

} // namespace

// Without a wait the move is just sent. With a wait the steps are: flush, work out the targets,
// send, then wait. The targets come before the send, so a failure to work them out leaves the
// platform untouched.
int run_move(const connection &c, const move_request &m, const std::optional<wait_request> &wait) {
    const open_handle port(c);
    if (port.h == nullptr) {
        return exit_failed;
    }
    if (!wait) {
        return send_move(port.h, m) ? exit_ok : exit_failed;
    }
    // Only uploads sent from now on say where the move got to.
    axis_flush(port.h);
    profile::axis_targets targets;
    if (m.what == move_request::kind::relative) {
        const auto found = relative_targets(port.h, m, wait->profile);
        if (!found) {
            return exit_failed;
        }
        targets = *found;
    } else {
        targets = absolute_targets(m);
    }
    if (!send_move(port.h, m)) {
        return exit_failed;
    }
    // The reader lambda reads uploads on the same open handle. An unset timeout is passed through
    // unchanged.
    const profile::arrival_result r = profile::wait_for_arrival(
        wait->profile, targets, [&port](axis_upload &up) { return axis_read_upload(port.h, &up); },
        wait->timeout);
    return report_wait(wait->profile, r);
}

// Prints one upload in one of three shapes: raw text or JSON without a profile, JSON with the
// profile's name and its named values added, or named text followed by the raw fields in brackets.
int run_read(const connection &c, bool json, const profile::platform_profile *p) {
    const open_handle port(c);
    if (port.h == nullptr) {
        return exit_failed;
    }
    // Only what the platform sends from now on counts.
    axis_flush(port.h);
    axis_upload up{};
    const std::int32_t result = axis_read_upload(port.h, &up);
    if (result != AXIS_OK) {
        std::fprintf(stderr, "kinetra: read failed: %s\n", explain(result, port.h).c_str());
        return exit_failed;
    }
    if (p == nullptr) {
        std::printf("%s\n", (json ? upload_json(up) : upload_text(up)).c_str());
    } else if (json) {
        json_value object = upload_object(up);
        object["profile"] = p->name;
        object["values"] = named_object(*p, up);
        std::printf("%s\n", json_line(object).c_str());
    } else {
        std::printf("%s  [%s]\n", named_text(*p, up).c_str(), upload_text(up).c_str());
    }
    return exit_ok;
}

// Reads uploads until interrupted or until count reads are done, printing each result with the
// current update rate.
int run_watch(const connection &c, const watch_request &w) {
    const bool json = w.json;
    std::optional<csv_recorder> csv;
    // The CSV file is opened before the port, so an unwritable file fails before the platform is
    // touched.
    if (!w.csv.empty()) {
        csv.emplace(w.csv, w.profile);
        if (!csv->ok()) {
            std::fprintf(stderr, "kinetra: cannot write %s: %s\n", w.csv.c_str(),
                         std::strerror(errno));
            return exit_failed;
        }
    }
    const open_handle port(c);
    if (port.h == nullptr) {
        return exit_failed;
    }
    // Sets up the SIGINT and SIGTERM flag that the loop below checks.
    const std::atomic<bool> &interrupted = kinetra::sim::stop_on_signals();
    using clock = std::chrono::steady_clock;
    const bool live = !json && stdout_is_a_terminal();
    std::deque<clock::time_point> recent; // successful reads of the last two seconds
    axis_flush(port.h);
    // Every attempt counts toward --count, including failed reads, because done is incremented on
    // every pass of the loop.
    for (unsigned done = 0; !interrupted.load() && (w.count == 0 || done < w.count); ++done) {
        axis_upload up{};
        const std::int32_t result = axis_read_upload(port.h, &up);
        const auto now = clock::now();
        if (result == AXIS_OK) {
            recent.push_back(now);
            if (csv && !csv->record(up)) {
                std::fprintf(stderr, "kinetra: cannot write %s: %s\n", w.csv.c_str(),
                             std::strerror(errno));
                return exit_failed;
            }
        }
        // The window is trimmed relative to now, not to the last success. After two seconds of
        // failed reads the window is emptied, so the rate shown falls to 0.
        while (!recent.empty() && now - recent.front() > std::chrono::seconds(2)) {
            recent.pop_front();
        }
        double rate = 0;
        // The rate is gaps per second across the window. For example, 21 successful reads spanning
        // 2.0 s give 20 / 2.0 = 10.0 updates/s.
        if (recent.size() > 1) {
            rate = static_cast<double>(recent.size() - 1) /
                   std::chrono::duration<double>(recent.back() - recent.front()).count();
        }
        std::string line;
        if (json) {
            if (result == AXIS_OK) {
                json_value object = upload_object(up);
                // Rounded to one decimal, so 9.87 becomes 9.9.
                object["rate"] = std::round(rate * 10) / 10; // one decimal, as in the text line
                if (w.profile != nullptr) {
                    object["values"] = named_object(*w.profile, up);
                }
                line = json_line(object);
            } else {
                // A silent result has no library message, so its error and gloss are both empty.
                const std::string message = result == AXIS_E_SILENT ? "" : axis_get_error(port.h);
                line = json_line(
                    json_value{{"result", result}, {"error", message}, {"gloss", gloss(message)}});
            }
        } else {
            char rate_text[32];
            std::snprintf(rate_text, sizeof rate_text, "%.1f", rate);
            const std::string shown = result != AXIS_OK      ? explain(result, port.h)
                                      : w.profile != nullptr ? named_text(*w.profile, up)
                                                             : upload_text(up);
            line = shown + "  " + rate_text + " updates/s";
        }
        if (live) {
            // "\r" goes back to the start of the line and "\033[K" clears what is left of it. This
            // way a shorter line leaves no characters from the previous one.
            std::printf("\r%s\033[K", line.c_str());
        } else {
            std::printf("%s\n", line.c_str());
        }
        // A failed flush ends the loop, and the command still exits with exit_ok.
        if (std::fflush(stdout) != 0) {
            break; // the reader went away (SIGPIPE is ignored)
        }
    }
    // Ends the redrawn line so that the shell prompt starts on a fresh line.
    if (live) {
        std::printf("\n");
    }
    return exit_ok;
}

} // namespace kinetra::tool
