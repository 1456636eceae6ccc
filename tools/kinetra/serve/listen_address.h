// The address `kinetra serve` listens on, and which Host headers name it.
#pragma once

#include <optional>
#include <string>

namespace kinetra::serve {

struct listen_address {
    std::string host; // without brackets
    int port = 0;
};

// "HOST:PORT" or "[V6]:PORT"; nullopt when malformed.
std::optional<listen_address> parse_listen(const std::string &text);

// 127.0.0.0/8, ::1 and localhost.
bool is_loopback(const std::string &host);

// 0.0.0.0 or ::, every interface.
bool is_wildcard(const std::string &host);

// The host as it appears in a URL or a Host header: IPv6 in brackets.
std::string url_host(const std::string &host);

// Whether a Host header names this server: its own address or a loopback
// name, with the bound port. A server on every interface cannot know all its
// names and accepts any (a token is then required anyway).
bool host_header_names_us(const std::string &header, const listen_address &bound);

} // namespace kinetra::serve
