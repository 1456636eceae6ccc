// kinetra-sim: a stand-in for the motion platform on a pseudo-terminal (or
// an existing port), for running hosts with no hardware on the desk.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "port_names.h"
#include "simulator.h"
#include "stop_signals.h"

namespace {

// Builds the line-timing part of the start-up log line, adding only the settings that differ from
// plain pacing. For example, chunk 16 and latency 2000 us give "paced at 115200 baud, in chunks of
// 16, 2000 us latency", and when pacing is off the chunk and latency are not mentioned at all.
std::string describe(const kinetra::sim::line_timing &line) {
    if (!line.paced) {
        return "whole frames at once";
    }
    std::string text = "paced at 115200 baud";
    if (line.chunk > 1) {
        text += ", in chunks of " + std::to_string(line.chunk);
    }
    if (line.latency.count() > 0) {
        text += ", " + std::to_string(line.latency.count()) + " us latency";
    }
    return text;
}

// ", x stalls, y stops 20 short, z jitters by 5, uploads pause 3 s after a move".
std::string describe_faults(const kinetra::sim::sim_options &options) {
    // Every piece starts with ", ", so the result can be appended straight after the other fields
    // of the serving line. With no fault set, the result is empty.
    std::string text;
    for (std::size_t axis = 0; axis < kinetra::sim::axis_count; ++axis) {
        // Axis indices 0, 1 and 2 are named by their offset from 'x', so they print as x, y and z.
        const std::string name(1, static_cast<char>('x' + axis));
        const auto &fault = options.axis_faults[axis];
        if (fault.stall) {
            text += ", " + name + " stalls";
        }
        if (fault.short_by > 0) {
            text += ", " + name + " stops " + std::to_string(fault.short_by) + " short";
        }
        if (options.faults.jitter[axis] > 0) {
            text += ", " + name + " jitters by " + std::to_string(options.faults.jitter[axis]);
        }
    }
    if (options.gap > 0) {
        char gap[64];
        // %g drops trailing zeros, so a gap of 3 prints as "3 s" and a gap of 0.5 prints as "0.5
        // s".
        std::snprintf(gap, sizeof gap, ", uploads pause %g s after a move", options.gap);
        text += gap;
    }
    return text;
}

// "x:20": an axis and a number of units, 0..10000. Made when the options are,
// inside run()'s catch, not at static initialisation.
CLI::Validator axis_amount() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            // The tests run left to right, so std::stoi is reached only once the text after the
            // colon is all digits and the whole text is at most seven characters long. That leaves
            // at most five digits, which stoi reads without throwing. So "x:20" passes, while
            // "x:-5", "w:20", "x20" and "x:12345" (above 10000) are rejected.
            const auto colon = text.find(':');
            if (text.size() < 3 || colon != 1 || text.find_first_of("xyz") != 0 ||
                text.find_first_not_of("0123456789", 2) != std::string::npos || text.size() > 7 ||
                std::stoi(text.substr(2)) > 10000) {
                return "expected AXIS:N, AXIS x, y or z and N 0..10000 (e.g. x:20)";
            }
            // An empty string tells CLI11 that the value is accepted.
            return "";
        },
        "AXIS:N");
}

// Assumes the text already passed IsMember or axis_amount, so its first character is x, y or z.
// For example, "y:5" gives index 1.
std::size_t axis_index(const std::string &text) { return static_cast<std::size_t>(text[0] - 'x'); }

// Reads the digits after "AXIS:". For example, "z:20" gives 20.
std::int32_t amount_of(const std::string &text) { return std::stoi(text.substr(2)); }

// Parses the options into a sim_options and opens either a pseudo-terminal or the given port. It
// then runs the simulator until a stop is requested. It returns 2 for bad usage, 1 when the line
// cannot be opened, and 0 after a normal stop.
int run(int argc, char **argv) {
    CLI::App app{"kinetra-sim: a simulated three-axis platform speaking the Kinetra wire "
                 "protocol.\nWith no --port it opens a pseudo-terminal and prints the path a "
                 "host should open on the first line of standard output (on Windows, give "
                 "--port: one end of a null-modem pair such as com0com's \\\\.\\CNCB0, "
                 "the host opens the other end; COM10 and above are opened as \\\\.\\COM10). "
                 "Frames received are logged to standard error. Stops on SIGINT or SIGTERM "
                 "(Ctrl+C), or once the --stop-file exists.",
                 "kinetra-sim"};
    // On a parse error, the full help is printed rather than a one-line hint.
    app.failure_message(CLI::FailureMessage::help);
    app.set_version_flag("--version", "kinetra-sim " KINETRA_VERSION);
    kinetra::sim::sim_options options;
    std::string port;
    std::uint64_t seed = 0;
    std::string stop_file;
    app.add_option("--port", port, "serve this existing port (e.g. one end of a socat pair)");
    app.add_option("--speed", options.speed, "axis speed, units per second")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--rate", options.rate, "upload frames per second")
        ->check(CLI::Range(0.1, 1000.0))
        ->capture_default_str();
    // One range object is shared by all four probability options, so each accepts only values from
    // 0 to 1.
    const CLI::Range probability(0.0, 1.0);
    app.add_option("--noise", options.faults.noise,
                   "probability of random bytes (never 0x7A/0x7B) before a frame")
        ->check(probability);
    app.add_option("--bad-crc", options.faults.bad_crc, "probability of a frame with a wrong CRC")
        ->check(probability);
    app.add_option("--short-payload", options.faults.short_payload,
                   "probability of a frame with 12 payload bytes")
        ->check(probability);
    app.add_option("--stray-head", options.faults.stray_head,
                   "probability of a lone 0x7A or 0x7B byte just before a frame")
        ->check(probability);
    app.add_flag("--silent", options.faults.silent, "send nothing at all");
    std::vector<std::string> stalled;
    std::vector<std::string> short_of;
    std::vector<std::string> jitter;
    app.add_option("--stall", stalled, "AXIS (x, y or z) never moves, whatever it is told")
        ->check(CLI::IsMember({"x", "y", "z"}));
    app.add_option("--stop-short", short_of,
                   "AXIS:N: the axis stops N units before every target it travels to")
        ->check(axis_amount());
    app.add_option("--jitter", jitter,
                   "AXIS:N: the axis's reported position is off by up to N units either way")
        ->check(axis_amount());
    app.add_option("--gap", options.gap,
                   "after each move received, send no uploads for this many seconds")
        ->check(CLI::Range(0.0, 3600.0));
    // Starts from the options' default so that capture_default_str shows that default in the help.
    std::size_t chunk = options.line.chunk;
    double latency_ms = 0;
    bool no_pace = false;
    app.add_option("--chunk", chunk,
                   "hand the host the bytes of the 115200-baud line in chunks of N, as a USB "
                   "adapter does")
        ->check(CLI::Range(std::size_t{1}, std::size_t{4096}))
        ->capture_default_str();
    app.add_option("--latency", latency_ms,
                   "hand over a last short chunk MS milliseconds after its last byte")
        ->check(CLI::Range(0.0, 1000.0))
        ->capture_default_str();
    app.add_flag("--no-pace", no_pace,
                 "write each upload whole at once instead of at the line's 87 us a byte");
    app.add_option("--stop-file", stop_file,
                   "stop, as on Ctrl+C, once this file exists (for scripts that cannot send "
                   "a console event, e.g. to a program under Wine)");
    // The option pointer is kept so that an explicit "--seed 0" can be told apart from no seed at
    // all.
    auto *seed_option = app.add_option(
        "--seed", seed, "seed of the fault draws, for a reproducible stream (default: random)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        // app.exit returns 0 for --help and --version, which end normally. Every other parse error
        // becomes exit 2.
        return code == 0 ? 0 : 2;
    }
    // A repeated --stall for the same axis just sets the flag again. For --stop-short and
    // --jitter, the last value given for an axis wins.
    for (const std::string &axis : stalled) {
        options.axis_faults[axis_index(axis)].stall = true;
    }
    for (const std::string &item : short_of) {
        options.axis_faults[axis_index(item)].short_by = amount_of(item);
    }
    for (const std::string &item : jitter) {
        options.faults.jitter[axis_index(item)] = amount_of(item);
    }
    // Without --seed, each run draws a fresh seed. The seed is logged below, so a stream worth
    // repeating can be replayed with --seed.
    options.seed = seed_option->count() > 0 ? seed : std::random_device{}();
    options.line.paced = !no_pace;
    options.line.chunk = chunk;
    // Milliseconds are converted to whole microseconds, so 2.5 ms becomes 2500 us.
    options.line.latency = std::chrono::microseconds{std::llround(latency_ms * 1000.0)};

    kinetra::sim::opened_line line;
    if (port.empty()) {
#ifdef _WIN32
        std::fprintf(stderr, "kinetra-sim: Windows has no pseudo-terminals: give --port, one end "
                             "of a null-modem pair (such as com0com's \\\\.\\CNCB0); the "
                             "host opens the other end\n");
        return 2;
#else
        line = kinetra::sim::open_pty_line();
        if (!line.line) {
            std::fprintf(stderr, "kinetra-sim: cannot open a pseudo-terminal: %s\n",
                         line.error.c_str());
            return 1;
        }
        // The host's path is the first line on standard output. It is flushed at once so a script
        // reading through a pipe gets it before the simulator starts serving.
        std::printf("%s\n", line.host_port.c_str());
        std::fflush(stdout);
#endif
    } else {
        // The name goes through port_to_open, so the simulator opens the same form of name the
        // host tool would.
        line = kinetra::sim::open_port_line(kinetra::tool::port_to_open(port));
        if (!line.line) {
            std::fprintf(stderr, "kinetra-sim: cannot open %s: %s\n", port.c_str(),
                         line.error.c_str());
            return 1;
        }
    }
    // The returned flag is set by SIGINT, by SIGTERM, or once the stop file appears. sim.run polls
    // it.
    const std::atomic<bool> &stop_requested = kinetra::sim::stop_on_signals_or_file(stop_file);
    std::fprintf(stderr, "%sserving %s: speed %g/s, %g uploads/s, seed %llu, %s%s%s\n",
                 kinetra::sim::time_stamp().c_str(),
                 port.empty() ? "a pseudo-terminal" : port.c_str(), options.speed, options.rate,
                 static_cast<unsigned long long>(options.seed), describe(options.line).c_str(),
                 options.faults.silent ? ", silent" : "", describe_faults(options).c_str());
    // Each text the simulator logs, including the frames it receives, goes to standard error as
    // one line. That keeps standard output free for the port path.
    kinetra::sim::simulator sim(*line.line, options, [](const std::string &text) {
        std::fprintf(stderr, "%s\n", text.c_str());
    });
    sim.run(stop_requested);
    // The line is reset after run returns, before "stopped" is logged.
    line.line.reset();
    std::fprintf(stderr, "%sstopped\n", kinetra::sim::time_stamp().c_str());
    return 0;
}

} // namespace

// Parse errors are handled inside run, so only other std::exception errors reach this handler.
// They end the program with exit 1.
int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) { // out of memory, mostly
        std::fprintf(stderr, "kinetra-sim: %s\n", e.what());
        return 1;
    }
}
