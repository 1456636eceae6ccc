// kinetra-spy: sits between a host program and the platform, passes every
// byte through unchanged and shows what each frame means.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "describe.h"
#include "pcapng_writer.h"
#include "port_names.h"
#include "relay.h"
#include "stop_signals.h"
#include "summary.h"
#ifndef _WIN32
#include "tty.h"
#endif

namespace {

// Deleter for file_ptr: closes the file when the pointer is reset or destroyed, ignoring a failed
// fclose.
struct file_closer {
    void operator()(std::FILE *f) const { (void)std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Filled from the command line in run(). An empty path means that output or stop file is not
// wanted, and an empty host_port means a new pseudo-terminal.
struct options {
    std::string device;
    std::string host_port;
    std::string log;
    std::string json;
    std::string pcapng;
    std::string stop_file;
    kinetra::spy::relay_options relay;
};

// Where the decoded traffic goes: text always, JSON lines and pcapng when asked.
class outputs {
  public:
    // Opens each requested file in turn and stops at the first failure, after printing why. Files
    // already open stay owned here and close when outputs is destroyed. Returns true only when
    // every requested output opened.
    bool open(const options &o) {
        if (!o.log.empty()) {
            log_.reset(std::fopen(o.log.c_str(), "w"));
            if (!log_) {
                return fail(o.log);
            }
        }
        if (!o.json.empty()) {
            json_.reset(std::fopen(o.json.c_str(), "w"));
            if (!json_) {
                return fail(o.json);
            }
        }
        if (!o.pcapng.empty()) {
            pcapng_ = std::make_unique<kinetra::spy::pcapng_writer>();
            if (!pcapng_->open(o.pcapng)) {
                return fail(o.pcapng);
            }
        }
        return true;
    }

    // Called on the decoder's thread for each decoded frame. It counts the frame for the summary,
    // then writes the text line and, when opened, the JSON line and the pcapng record; a failed
    // pcapng write is ignored.
    void event(const kinetra::spy::wire_event &e) {
        tally_.count(e);
        text(kinetra::spy::to_text(e));
        json_line(kinetra::spy::to_json(e));
        if (pcapng_) {
            (void)pcapng_->write(e);
        }
    }

    void note(const kinetra::spy::stamp &when, const std::string &what) {
        // The text line uses local time, while the JSON object carries UTC time and the monotonic
        // stamp.
        text(kinetra::spy::local_time(when.wall_ns) + " " + what);
        json_line({{"time", kinetra::spy::utc_time(when.wall_ns)},
                   {"mono_ns", when.mono_ns},
                   {"kind", "note"},
                   {"text", what}});
    }

    // Unforwarded bytes are only counted here; the relay's own notes already mark where a run of
    // dropping starts and ends.
    void unforwarded(kinetra::spy::direction dir, std::uint64_t n) {
        tally_.count_unforwarded(dir, n);
    }

    void summary() {
        text(tally_.to_text());
        json_line(tally_.to_json());
    }

    void text(const std::string &line) {
        // Without --log the text goes to standard error, which leaves standard output for the one
        // line naming the host's port.
        std::FILE *to = log_ ? log_.get() : stderr;
        // Flushed after each line, so the log can be followed while the spy runs.
        std::fprintf(to, "%s\n", line.c_str());
        (void)std::fflush(to);
    }

  private:
    // Reports errno from the failed open, so it is called straight after that failure.
    static bool fail(const std::string &path) {
        std::fprintf(stderr, "kinetra-spy: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }

    void json_line(const kinetra::spy::json &j) {
        if (json_) {
            std::fprintf(json_.get(), "%s\n", j.dump().c_str());
            (void)std::fflush(json_.get());
        }
    }

    file_ptr log_;
    file_ptr json_;
    std::unique_ptr<kinetra::spy::pcapng_writer> pcapng_;
    kinetra::spy::summary tally_;
};

// The host's side: a new pseudo-terminal (POSIX), or the port named.
bool open_host_side(const options &o, kinetra::spy::side_handle &host, std::string &name,
                    std::string &error) {
    // A given port is opened by the name port_to_open makes of it, and that given name is what
    // gets reported.
    if (!o.host_port.empty()) {
        name = o.host_port;
        return kinetra::spy::open_host_port(kinetra::tool::port_to_open(o.host_port), host, error);
    }
#ifdef _WIN32
    error = "Windows has no pseudo-terminals";
    return false;
#else
    // On POSIX the spy keeps the master end and tells the host the slave's path; a negative master
    // means the open failed.
    const kinetra::sim::pty_pair pty = kinetra::sim::open_pty();
    if (pty.master < 0) {
        error = std::strerror(errno);
        return false;
    }
    name = pty.slave_path;
    host = pty.master;
    return true;
#endif
}

int run(int argc, char **argv) {
    CLI::App app{"kinetra-spy: relays every byte between a host program and the platform "
                 "unchanged, and decodes each frame.\nWithout --host-port it opens a "
                 "pseudo-terminal for the host; the path the host should open is the first line "
                 "of standard output. Decoded frames go to standard error (or --log). Stops on "
                 "SIGINT or SIGTERM (Ctrl+C) or once the --stop-file exists; exits 1 when the "
                 "device hangs up.",
                 "kinetra-spy"};
    // On a parse error, the help text is printed along with the message.
    app.failure_message(CLI::FailureMessage::help);
    app.set_version_flag("--version", "kinetra-spy " KINETRA_VERSION);
    options o;
    app.add_option("--device", o.device,
                   "the platform's serial port, e.g. /dev/ttyUSB0 or COM3 (on Windows COM10 and "
                   "above are opened as \\\\.\\COM10)")
        ->required();
    app.add_option("--host-port", o.host_port,
                   "serve the host on this existing port (one end of a socat pair, or of a "
                   "com0com pair such as \\\\.\\CNCA0) instead of a new pseudo-terminal; "
                   "needed on Windows");
    app.add_option("--log", o.log, "write the readable log here instead of standard error");
    app.add_option("--json", o.json, "write one JSON object a line here");
    app.add_option("--pcapng", o.pcapng, "write a capture for Wireshark here");
    app.add_option("--queue-limit", o.relay.queue_limit,
                   "bytes held for a side that does not read, beyond its tty's buffer")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--stop-file", o.stop_file,
                   "stop, as on Ctrl+C, once this file exists (for scripts that cannot send "
                   "a console event, e.g. to a program under Wine)");
    // A parse error, and also a help or version request, throws. app.exit prints it and returns 0
    // for help and version, so every real failure becomes exit status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

#ifdef _WIN32
    // Checked after parsing, so --help and --version still work on Windows.
    if (o.host_port.empty()) {
        std::fprintf(stderr, "kinetra-spy: Windows has no pseudo-terminals: give --host-port, one "
                             "end of a null-modem pair (such as com0com's \\\\.\\CNCA0); the "
                             "host opens the other end\n");
        return 2;
    }
#endif
    // The outputs are opened before any port, so a bad path fails before the device is taken
    // exclusively.
    outputs out;
    if (!out.open(o)) {
        return 1;
    }
    kinetra::spy::side_handle device{};
    std::string error;
    if (!kinetra::spy::open_device(kinetra::tool::port_to_open(o.device), device, error)) {
        std::fprintf(stderr, "kinetra-spy: cannot open %s: %s\n", o.device.c_str(), error.c_str());
        return 1;
    }
    std::string host_name;
    kinetra::spy::side_handle host{};
    if (!open_host_side(o, host, host_name, error)) {
        std::fprintf(stderr, "kinetra-spy: cannot open the host's side %s: %s\n", host_name.c_str(),
                     error.c_str());
        // No relay owns the device yet, so it is closed here.
        kinetra::spy::close_side(device);
        return 1;
    }
    // The relay is made before the host's name is printed, so that it sees the first open of a
    // pty's slave.
    kinetra::spy::relay relay(device, host, o.host_port.empty(), o.relay);
    // The host's path is the first line of standard output. It is flushed because standard output
    // to a pipe is fully buffered.
    std::printf("%s\n", host_name.c_str());
    std::fflush(stdout);
    // Installed only after setup; until then a signal keeps its default action.
    const std::atomic<bool> &stop_requested = kinetra::sim::stop_on_signals_or_file(o.stop_file);

    // The sinks capture out by reference; they are called only until relay.run returns, which is
    // before out is destroyed.
    relay.on_event([&out](const kinetra::spy::wire_event &e) { out.event(e); });
    relay.on_note(
        [&out](const kinetra::spy::stamp &when, const std::string &what) { out.note(when, what); });
    relay.on_unforwarded(
        [&out](kinetra::spy::direction dir, std::uint64_t n) { out.unforwarded(dir, n); });
    out.note(kinetra::spy::stamp_now(), "relaying " + o.device + " <-> " + host_name);
    const int code = relay.run(stop_requested);
    // By now the decoder's thread has stopped, so the tally no longer changes while the summary is
    // written.
    out.summary();
    // 0 after a requested stop, 1 when the device hung up.
    return code;
}

} // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) { // out of memory, mostly
        std::fprintf(stderr, "kinetra-spy: %s\n", e.what());
        return 1;
    }
}
