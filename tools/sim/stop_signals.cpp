/*
 * Gives the long-running tools one process-wide stop flag. A signal handler (a console handler on
 * Windows) sets it, and optionally a detached thread sets it once a named file appears. Both entry
 * points install the handlers and return a reference to the same flag, so a caller's loop only
 * ever reads it.
 */
#include "stop_signals.h"

#include <chrono>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace kinetra::sim {
namespace {

std::atomic<bool> stop_requested{false};
// The flag is stored from a signal handler, where only a lock-free atomic is usable; this
// assertion makes the build fail where that does not hold.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

#ifdef _WIN32

// Runs on a thread of its own that the console starts for the event.
BOOL WINAPI request_stop(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    // Returning TRUE marks the event handled; FALSE leaves any other event to the next handler.
    case CTRL_CLOSE_EVENT: stop_requested.store(true); return TRUE;
    default: return FALSE;
    }
}

#else

extern "C" void request_stop(int) { stop_requested.store(true); }

#endif

} // namespace

const std::atomic<bool> &stop_on_signals() {
#ifdef _WIN32
    (void)::SetConsoleCtrlHandler(request_stop, TRUE);
#else
    // Value-initialised, so sa_flags is zero and SA_RESTART is not set: a blocking call
    // interrupted by the signal returns early, and the caller's loop gets to look at the flag.
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGINT, &action, nullptr);
    (void)::sigaction(SIGTERM, &action, nullptr);
    (void)std::signal(SIGPIPE, SIG_IGN);
#endif
    return stop_requested;
}

const std::atomic<bool> &stop_on_signals_or_file(const std::string &stop_file) {
    const std::atomic<bool> &stop = stop_on_signals();
    if (!stop_file.empty()) {
        // Detached: it only ever sets the flag, and ends with the process.
        std::thread([path = std::filesystem::path(stop_file)] {
            std::error_code error;
            // The error_code overload keeps a failed check from throwing on this thread, and a
            // failed check counts as no file; the loop also ends once a signal has set the flag.
            while (!stop_requested.load() && !std::filesystem::exists(path, error)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            stop_requested.store(true);
        }).detach();
    }
    return stop;
}

} // namespace kinetra::sim
