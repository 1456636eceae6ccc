// kinetra: a bench tool for the motion platform, from a shell.
//   kinetra --port NAME [--head 0xNN] [--limits XMAX,XMIN,YMAX,YMIN,ZMAX,ZMIN] COMMAND
//   kinetra ports [--json] [--probe] [PORT...]
//   kinetra --port NAME serve [--listen HOST:PORT] [--token TOKEN] [--read-only] [--profile F]
//                             [--stop-file F]
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "commands.h"
#include "port_names.h"
#include "ports.h"
#include "profile.h"
#ifdef KINETRA_WITH_SERVE
#include "serve.h"
#endif

namespace {

using kinetra::tool::move_request;

// Narrows each value to its wire type. The target becomes int16 and each aux word becomes uint16,
// so an aux of -1 is sent as 65535.
axis_motion motion(int target, int aux1, int aux2) {
    return {static_cast<std::int16_t>(target), static_cast<std::uint16_t>(aux1),
            static_cast<std::uint16_t>(aux2)};
}

// A wait the profile can serve: every moved axis described, relative moves
// only where the platform adds them to its targets. Says why not.
bool check_wait(const kinetra::tool::wait_request &w, const move_request &m) {
    // Validates a wait before anything is sent. A profile_error, whether thrown by check_targets
    // or raised here for move-rel, is reported in one place and turned into exit_usage by the
    // callers.
    const auto &p = w.profile;
    try {
        kinetra::profile::axis_targets moved;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            if (m.what != move_request::kind::single ||
                axis == static_cast<std::size_t>(m.axis - 'x')) {
                // Each axis the move touches gets an entry, so check_targets examines exactly the
                // moved axes.
                moved[axis] = 0;
            }
        }
        kinetra::profile::check_targets(p, moved);
        // A relative move's end point is derived by adding offsets to the current position, which
        // the profile allows only when relative_targets_add is set.
        if (m.what == move_request::kind::relative && !p.relative_targets_add) {
            throw kinetra::profile::profile_error(
                p.source + ": relative_targets_add: not true, so where a relative move ends is "
                           "not known and move-rel cannot be waited for");
        }
    } catch (const kinetra::profile::profile_error &e) {
        std::fprintf(stderr, "kinetra: %s; nothing sent\n", e.what());
        return false;
    }
    return true;
}

// Parses the command line, applies the cross-option rules CLI11 cannot express, loads any profile,
// and then dispatches to exactly one subcommand.
int run(int argc, char **argv) {
    CLI::App app{"kinetra: drive a three-axis Kinetra platform (or kinetra-sim) over a serial "
                 "port.\nExit status: 0 done (with --wait: arrived), 1 a call failed or the port "
                 "could not be opened, 2 a bad argument or profile (nothing sent); with --wait "
                 "3 timeout, 4 no-start, 5 not-settled, 6 silent.",
                 "kinetra"};
    app.failure_message(CLI::FailureMessage::help);
    app.set_version_flag("--version", "kinetra " KINETRA_VERSION);
    // Exactly one subcommand must be given.
    app.require_subcommand(1);
    // --port, --head and --limits may come after the command as well:
    // `kinetra serve --port COM3` as much as `kinetra --port COM3 serve`.
    app.fallthrough();
    // A word on the wire: signed targets, aux words as 16 bits either way.
    const CLI::Range target_range(-32768, 32767);
    // Covers both the signed and the unsigned spelling of the same 16 bits, which motion() narrows
    // to uint16.
    const CLI::Range aux_range(-32768, 65535);

    std::string port;
    int head = 0x01;
    std::vector<int> limits;
    auto *port_option = app.add_option(
        "--port", port,
        "serial port: /dev/ttyUSB0, COM3, ... On Windows COM10 and above are opened as "
        "\\\\.\\COM10; every other name is passed to the library as typed");
    app.add_option("--head", head, "head byte of every frame sent (0x00..0xFF)")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    // Exactly six comma-separated values, in the order of the axis_limits fields filled below.
    app.add_option("--limits", limits, "soft-limit window XMAX,XMIN,YMAX,YMIN,ZMAX,ZMIN")
        ->expected(6)
        ->delimiter(',');

    // --wait, --timeout and --profile, the same on every move.
    bool wait = false;
    // wait, timeout and profile_path are shared by every subcommand that adds them. Only one
    // subcommand parses, so at most one of them writes to each.
    double timeout = 0;
    std::string profile_path;
    // The option pointers are kept because the value of timeout alone cannot show whether any
    // --timeout was given.
    std::vector<CLI::Option *> timeout_options;
    std::vector<CLI::Option *> profile_options;
    auto add_wait = [&](CLI::App *sub) {
        auto *flag = sub->add_flag("--wait", wait,
                                   "wait until the platform has arrived (exit 0), or say why not "
                                   "(exit 3 timeout, 4 no-start, 5 not-settled, 6 silent)");
        // needs(flag) makes --timeout without --wait a parse error. The move subcommands'
        // --profile below gets the same rule.
        timeout_options.push_back(
            sub->add_option("--timeout", timeout,
                            "seconds to wait at most (default: the profile's)")
                ->check(CLI::PositiveNumber)
                ->needs(flag));
        profile_options.push_back(
            sub->add_option(
                   "--profile", profile_path,
                   "platform profile (JSON) with the arrival rule (default: kinetra-sim's, "
                   "built in)")
                ->needs(flag));
    };
    // For read and watch, --profile only changes how values are shown, so it does not depend on
    // --wait.
    auto add_profile = [&](CLI::App *sub) {
        profile_options.push_back(sub->add_option(
            "--profile", profile_path, "platform profile (JSON): show named, scaled values"));
    };

    move_request single;
    std::string axis;
    int target = 0;
    int aux1 = 0;
    int aux2 = 0;
    auto *move = app.add_subcommand("move", "move one axis: move x|y|z TARGET [AUX1 AUX2]");
    move->add_option("axis", axis, "x, y or z")->required()->check(CLI::IsMember({"x", "y", "z"}));
    move->add_option("target", target, "target, -32768..32767")->required()->check(target_range);
    // Kept so that, after parsing, both aux words or neither can be required.
    auto *aux1_option = move->add_option("aux1", aux1, "first aux word")->check(aux_range);
    auto *aux2_option = move->add_option("aux2", aux2, "second aux word")->check(aux_range);
    add_wait(move);

    std::vector<int> xyz;
    // Default to three zeros, so move-abs and move-rel can index all three entries even without
    // --aux1 or --aux2.
    std::vector<int> aux1s{0, 0, 0};
    std::vector<int> aux2s{0, 0, 0};
    auto add_xyz = [&](const char *name, const char *help) {
        auto *sub = app.add_subcommand(name, help);
        sub->add_option("X Y Z", xyz, "the three targets")
            ->required()
            ->expected(3)
            ->check(target_range);
        sub->add_option("--aux1", aux1s, "first aux word of X,Y,Z (default 0,0,0)")
            ->expected(3)
            ->delimiter(',')
            ->check(aux_range);
        sub->add_option("--aux2", aux2s, "second aux word of X,Y,Z (default 0,0,0)")
            ->expected(3)
            ->delimiter(',')
            ->check(aux_range);
        add_wait(sub);
        return sub;
    };
    auto *move_abs = add_xyz("move-abs", "three-axis absolute move: move-abs X Y Z");
    auto *move_rel = add_xyz("move-rel", "three-axis relative move: move-rel X Y Z");

    bool json = false;
    auto *read = app.add_subcommand("read", "discard what is queued, read one upload, print it");
    read->add_flag("--json", json, "print one JSON object");
    add_profile(read);

    unsigned count = 0;
    auto *watch = app.add_subcommand("watch", "show the latest upload and the update rate "
                                              "until Ctrl-C");
    watch->add_flag("--json", json, "one JSON object a line");
    watch->add_option("--count", count, "stop after this many reads (default: never)");
    std::string csv;
    watch->add_option("--csv", csv,
                      "also record every upload read in this CSV file, with its UTC time");
    add_profile(watch);

    auto *demo = app.add_subcommand("demo", "run a narrated session against a simulated "
                                            "platform of its own (no --port)");
    std::vector<std::string> pair;
    auto *pair_option =
        demo->add_option("--pair", pair,
                         "HOST,PLATFORM: the two ends of a null-modem pair (com0com's COM names "
                         "or a socat pair); the simulated platform serves PLATFORM and the host "
                         "opens HOST. Needed on Windows, which has no pseudo-terminals")
            ->expected(2)
            ->delimiter(',');

    kinetra::tool::ports_request listing;
    auto *ports =
        app.add_subcommand("ports", "list the serial ports and what the OS knows of "
                                    "each: ports [--json] [--probe] [PORT...] (no --port)");
    ports->add_flag("--json", listing.json, "print one JSON array");
    ports->add_flag("--probe", listing.probe,
                    "open each free port, read uploads for about a second and say what came "
                    "(nothing is ever sent); exit 1 when no port streams uploads");
    ports->add_option("PORT", listing.names, "more ports by name, e.g. a pseudo-terminal");
    // A testing aid: a prepared tree in place of the machine's /sys and /dev.
    ports->add_option("--root", listing.listing.root)->envname("KINETRA_PORTS_ROOT")->group("");
    ports->footer("Testing aid: KINETRA_PORTS_ROOT=DIR reads DIR/sys/class/tty and "
                  "DIR/dev/serial/by-id in place of the machine's.");

    std::string listen = "127.0.0.1:8765";
    std::string token;
    std::string serve_stop_file;
    bool read_only = false;
    auto *serve = app.add_subcommand(
        "serve", "own the platform and share it: an HTTP+JSON API and an operator panel in the "
                 "browser; prints the URL first (until Ctrl-C)");
    serve
        ->add_option("--listen", listen,
                     "HOST:PORT to listen on; port 0 takes any free port. Beyond loopback "
                     "--token is required")
        ->capture_default_str();
    auto *token_option = serve->add_option(
        "--token", token, "every API request must carry Authorization: Bearer TOKEN");
    serve->add_flag("--read-only", read_only, "refuse moves and flushes (403); send nothing");
    profile_options.push_back(serve->add_option(
        "--profile", profile_path,
        "platform profile (JSON): moves may wait for arrival; the panel names the platform"));
    serve->add_option("--stop-file", serve_stop_file,
                      "stop, as on Ctrl+C, once this file exists (for scripts that cannot send "
                      "a console event, e.g. to a program under Wine)");

    try {
        app.parse(argc, argv);
        // Catches a single aux word, for example "move x 100 5". Throwing it as a ValidationError
        // gives the same help and exit code as CLI11's own errors.
        if (aux1_option->count() != aux2_option->count()) {
            throw CLI::ValidationError("AUX1 AUX2", "give both aux words or neither");
        }
        if (demo->parsed() && port_option->count() > 0) {
            throw CLI::ValidationError("--port", "demo brings its own simulated platform");
        }
        if (ports->parsed() && port_option->count() > 0) {
            throw CLI::ValidationError("--port", "ports takes port names as arguments");
        }
        // --port is not marked required because demo and ports must run without it. Every other
        // command needs it.
        if (!demo->parsed() && !ports->parsed() && port.empty()) {
            throw CLI::RequiredError("--port");
        }
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        // app.exit prints the message or the help. It returns 0 only for --help and --version.
        return code == 0 ? kinetra::tool::exit_ok : kinetra::tool::exit_usage;
    }

    if (demo->parsed()) {
        if (pair_option->count() == 0) {
#ifdef _WIN32
            std::fprintf(stderr, "kinetra: demo on Windows needs --pair HOST,PLATFORM: the two "
                                 "ends of a null-modem pair such as com0com's\n");
            return kinetra::tool::exit_usage;
#else
            return kinetra::tool::run_demo(std::nullopt);
#endif
        }
        // expected(2) guarantees pair holds exactly two names here.
        return kinetra::tool::run_demo(kinetra::tool::port_pair{pair[0], pair[1]});
    }
    if (ports->parsed()) {
        return kinetra::tool::run_ports(listing);
    }
    // A profile is read, and checked, before the port is opened.
    std::optional<kinetra::profile::platform_profile> profile;
    bool profile_given = false;
    // Any subcommand's --profile writes the same profile_path, so the profile counts as given if
    // any of them was used.
    for (const auto *o : profile_options) {
        profile_given = profile_given || o->count() > 0;
    }
    try {
        if (profile_given) {
            profile = kinetra::profile::load_profile(profile_path);
        } else if (wait) {
            // The built-in profile is used only for a --wait given without a --profile.
            profile = kinetra::profile::builtin_sim_profile();
        }
    } catch (const kinetra::profile::profile_error &e) {
        std::fprintf(stderr, "kinetra: %s\n", e.what());
        return kinetra::tool::exit_usage;
    }
    std::optional<kinetra::tool::wait_request> waiting;
    if (wait) {
        // profile is set at this point, because --wait either came with a --profile or received
        // the built-in one above.
        waiting = kinetra::tool::wait_request{*profile, std::nullopt};
        for (const auto *o : timeout_options) {
            if (o->count() > 0) {
                waiting->timeout = timeout;
            }
        }
    }

    kinetra::tool::connection c;
    c.port = kinetra::tool::port_to_open(port);
    // The --head range of 0..255 keeps this cast exact.
    c.head = static_cast<std::uint8_t>(head);
    if (!limits.empty()) {
        // The six values are mapped in the order of the --limits help: XMAX, XMIN, YMAX, YMIN,
        // ZMAX, ZMIN.
        c.limits = axis_limits{limits[0], limits[1], limits[2], limits[3], limits[4], limits[5]};
    }
    if (serve->parsed()) {
#ifdef KINETRA_WITH_SERVE
        kinetra::serve::serve_options options;
        options.connection = c;
        options.listen = listen;
        // Set only when --token appeared, so serve receives the token only when one was given.
        if (token_option->count() > 0) {
            options.token = token;
        }
        options.read_only = read_only;
        options.profile = profile;
        options.stop_file = serve_stop_file;
        return kinetra::serve::run_serve(options);
#else
        (void)token_option;
        std::fprintf(stderr, "kinetra: this build has no serve (built without Boost.Beast)\n");
        return kinetra::tool::exit_failed;
#endif
    }
    if (move->parsed()) {
        single.what = move_request::kind::single;
        // axis passed IsMember, so its first character is x, y or z.
        single.axis = axis[0];
        // Only the named axis gets a motion. The other two stay value-initialised.
        single.axes[static_cast<std::size_t>(single.axis - 'x')] = motion(target, aux1, aux2);
        if (waiting && !check_wait(*waiting, single)) {
            return kinetra::tool::exit_usage;
        }
        return kinetra::tool::run_move(c, single, waiting);
    }
    if (move_abs->parsed() || move_rel->parsed()) {
        move_request m;
        // Exactly one of move-abs and move-rel parsed here.
        m.what = move_abs->parsed() ? move_request::kind::absolute : move_request::kind::relative;
        for (std::size_t i = 0; i < 3; ++i) {
            m.axes[i] = motion(xyz[i], aux1s[i], aux2s[i]);
        }
        if (waiting && !check_wait(*waiting, m)) {
            return kinetra::tool::exit_usage;
        }
        return kinetra::tool::run_move(c, m, waiting);
    }
    if (read->parsed()) {
        return kinetra::tool::run_read(c, json, profile ? &*profile : nullptr);
    }
    // Every other subcommand has already returned, so with exactly one subcommand required, watch
    // is the only one left.
    return kinetra::tool::run_watch(c, {json, count, csv, profile ? &*profile : nullptr});
}

} // namespace

// Catches exceptions other than parse errors and prints them before exiting with status 1.
int main(int argc, char **argv) {
#ifdef _WIN32
    // The library's messages are UTF-8, Chinese ones included.
    (void)::SetConsoleOutputCP(CP_UTF8);
#endif
    try {
        return run(argc, argv);
    } catch (const std::exception &e) { // out of memory, mostly
        std::fprintf(stderr, "kinetra: %s\n", e.what());
        return 1;
    }
}
