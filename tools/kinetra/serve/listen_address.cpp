/*
 * Parses a --listen value into host and port, classifies hosts as loopback or every-interface, and
 * decides whether a request's Host header names this server. parse_listen strips IPv6 brackets,
 * and host_header_names_us brackets them again through url_host, so both sides compare in header
 * form.
 */
#include "listen_address.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kinetra::serve {

namespace {

// Each byte goes through unsigned char, so bytes above 127 reach std::tolower as valid arguments.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

std::optional<listen_address> parse_listen(const std::string &text) {
    // The last colon splits off the port: "[::1]:8080" splits at index 5 into "[::1]" and "8080".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    // A colon at index 0 was refused above, so host has at least one character here.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            return std::nullopt;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt; // a bare IPv6 address: its port is ambiguous
    }
    int port = -1;
    const char *first = text.data() + colon + 1;
    const char *last = text.data() + text.size();
    // Every remaining character must be consumed: "80x" stops short of last and is refused, and
    // "-1" parses but fails the range check.
    const auto [end, error] = std::from_chars(first, last, port);
    if (error != std::errc{} || end != last || port < 0 || port > 65535) {
        return std::nullopt;
    }
    return listen_address{host, port};
}

bool is_loopback(const std::string &host) {
    const std::string h = lower(host);
    return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

bool is_wildcard(const std::string &host) { return host == "0.0.0.0" || host == "::"; }

std::string url_host(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool host_header_names_us(const std::string &header, const listen_address &bound) {
    if (is_wildcard(bound.host)) {
        return true;
    }
    std::string port = ":";
    port += std::to_string(bound.port);
    const std::string h = lower(header);
    for (const std::string &name : {url_host(lower(bound.host)), std::string("localhost"),
                                    std::string("127.0.0.1"), std::string("[::1]")}) {
        if (h == name + port) {
            return true;
        }
    }
    return false;
}

} // namespace kinetra::serve
