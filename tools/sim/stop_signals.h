// How the long-running tools (kinetra-sim, kinetra-spy, kinetra watch) stop:
// SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and closing the console)
// set a flag their loop checks, and SIGPIPE is ignored so that a reader gone
// away shows as a failed write, not a dead process. A script that cannot
// send a console event (one driving a Windows program under Wine, say) can
// name a stop file instead: the flag is set once that file exists.
#pragma once

#include <atomic>
#include <string>

namespace kinetra::sim {

// Installs the handlers; the flag becomes true at the first request to stop.
const std::atomic<bool> &stop_on_signals();

// As stop_on_signals(), and also stops once a file at stop_file exists
// (checked every 50 ms by a thread of its own). An empty name adds nothing.
const std::atomic<bool> &stop_on_signals_or_file(const std::string &stop_file);

} // namespace kinetra::sim
