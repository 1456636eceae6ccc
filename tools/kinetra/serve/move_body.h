// The body of POST /api/v1/move, checked field by field before anything is
// sent to the platform.
#pragma once

#include <string>
#include <variant>

#include "commands.h"

namespace kinetra::serve {

// Why a body was refused, naming the field ("x.target", "aux1", ...).
struct body_error {
    std::string field;
    std::string message;
};

struct move_body {
    kinetra::tool::move_request request;
    bool wait = false; // answer when the move has ended (needs a platform profile)
};

// Either form:
//   {"axis": "x", "target": 1000, "aux1": 0, "aux2": 0}
//   {"mode": "abs"|"rel", "x": {"target": 1}, "y": {...}, "z": {...}}
// Targets are -32768..32767; aux words -32768..65535 (their 16 bits either
// way); aux words default to 0. Either may add "wait": true or false.
// Unknown fields are refused.
std::variant<move_body, body_error> parse_move(const std::string &body);

} // namespace kinetra::serve
