// kinetra serve: one process owns the platform; an HTTP+JSON API and an
// operator panel share it.
#pragma once

#include <optional>
#include <string>

#include "commands.h"
#include "profile.h"

namespace kinetra::serve {

struct serve_options {
    kinetra::tool::connection connection;
    std::string listen = "127.0.0.1:8765"; // HOST:PORT, [V6]:PORT; port 0 takes any free one
    std::optional<std::string> token;
    bool read_only = false;
    // With a profile a move can wait for its arrival ("wait": true).
    std::optional<kinetra::profile::platform_profile> profile;
    // Stop, as on Ctrl+C, once this file exists (empty: no such file).
    std::string stop_file;
};

// Serves until SIGINT or SIGTERM (Ctrl+C) or the stop file. Exit codes as the other commands: 2 for
// a listen address beyond loopback without a token or a malformed address, 1 when the port or the
// address cannot be taken.
int run_serve(const serve_options &options);

} // namespace kinetra::serve
