// The bench tool's commands, on the public C interface of the library only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <kinetra.h>

#include "arrival.h"
#include "profile.h"

namespace kinetra::tool {

// Exit codes: 0 done, 1 a call failed or the port could not be opened,
// 2 a bad argument or profile (reported before anything is sent); a move
// with --wait that does not arrive ends with its reason's own code.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_timeout = 3;
inline constexpr int exit_no_start = 4;
inline constexpr int exit_not_settled = 5;
inline constexpr int exit_silent = 6;

int exit_code_of(profile::arrival_reason reason);

struct connection {
    std::string port;
    std::uint8_t head = 0x01;
    std::optional<axis_limits> limits;
};

// The English gloss of one of the library's messages, or "" for another text.
const char *gloss(const std::string &message);

// What a failed result means, for a person: the library's message and its
// gloss when the result carries one, a plain description otherwise.
std::string explain(std::int32_t result, axis_handle *handle);

// Opens the port; on failure says why (the OS error of the failed open) and
// returns null.
axis_handle *open_or_report(const connection &c);

struct move_request {
    enum class kind { single, absolute, relative } what = kind::single;
    char axis = 'x'; // single-axis moves
    std::array<axis_motion, 3> axes{};
};

// Waiting for a move to arrive, under a profile.
struct wait_request {
    profile::platform_profile profile;
    std::optional<double> timeout; // the profile's rule when not given
};

// With a wait, the targets the move's wait watches (checked against the
// profile before anything is sent).
int run_move(const connection &c, const move_request &m,
             const std::optional<wait_request> &wait = std::nullopt);
// A profile, when given, names and scales the values shown.
int run_read(const connection &c, bool json, const profile::platform_profile *p);
struct watch_request {
    bool json = false;
    unsigned count = 0; // 0 reads until SIGINT or SIGTERM
    std::string csv;    // a file to record every upload in, or ""
    const profile::platform_profile *profile = nullptr;
};
int run_watch(const connection &c, const watch_request &w);
// The two ends of a null-modem pair: the host opens one, the simulated
// platform the other.
struct port_pair {
    std::string host;
    std::string platform;
};
// With no pair the platform serves a pseudo-terminal of its own.
int run_demo(const std::optional<port_pair> &pair);

// One upload as one line of JSON: byte0, word1..3 (signed), tail[6].
std::string upload_json(const axis_upload &up);
// One upload for a person.
std::string upload_text(const axis_upload &up);

} // namespace kinetra::tool
