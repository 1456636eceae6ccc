/*
 * Serves the platform over HTTP: the built-in panel page plus a JSON API for the newest upload, a
 * stream of every upload, status, moves and flushes. run_serve checks the listen address and
 * token, opens the port watch and then the handle, and starts platform and the HTTP server. It
 * then prints the URL and runs until a stop signal or the stop file. Every request passes
 * server::admit first and then route, which dispatches by method and path. A waited-for move
 * checks its targets against the profile before sending, then follows the reader's uploads until
 * the profile's arrival rule ends it.
 */
#include "serve.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <variant>

#include "arrival.h"
#include "http_server.h"
#include "json_text.h"
#include "listen_address.h"
#include "move_body.h"
#include "named_output.h"
#include "panel.h"
#include "platform.h"
#include "profile.h"
#include "stop_signals.h"

namespace kinetra::serve {

namespace {

using kinetra::tool::json_line;
using kinetra::tool::json_value;
using clock = std::chrono::steady_clock;

// Each upload stream and each other open connection holds a thread; the
// streams may take all but a few, which stay free for the other requests.
constexpr std::size_t connection_limit = 64;
// With every stream open, eight of the 64 connections remain for other requests.
constexpr int stream_limit = 56;

response json_response(http::status status, const json_value &body) {
    // The version field 11 means HTTP/1.1.
    response res{status, 11};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = json_line(body);
    return res;
}

// Refusals say what was wrong with the request and nothing of the platform.
response refusal(http::status status, const std::string &message) {
    return json_response(status, json_value{{"message", message}});
}

std::string header_value(const request &req, http::field name) { return std::string(req[name]); }

std::string_view path_of(const request &req) {
    const std::string_view target = req.target();
    // The query is cut off, so routing and the /api/ check see the path alone.
    return target.substr(0, target.find('?'));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Any character that is not a hex digit gives -1.
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// %XX as the byte it names, '+' as a space.
std::string percent_decoded(std::string_view raw) {
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A '%' not followed by two hex digits, as in "%zz" or a trailing "%4", is kept as it is.
        // "%2B" becomes '+', while a bare '+' becomes a space.
        if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 &&
            hex_digit(raw[i + 2]) >= 0) {
            value += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
            i += 2;
        } else {
            value += raw[i] == '+' ? ' ' : raw[i];
        }
    }
    return value;
}

// A query parameter of the target, decoded; nullopt when absent.
std::optional<std::string> query_param(const request &req, std::string_view name) {
    const std::string_view target = req.target();
    const auto question = target.find('?');
    std::string_view rest =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        // The first pair with a matching name wins; a name without '=' gives an empty value.
        if (pair.substr(0, eq) == name) {
            return percent_decoded(eq == std::string_view::npos ? std::string_view{}
                                                                : pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

json_value failure_object(const failure &f) {
    return json_value{{"code", f.code}, {"message", f.message}, {"gloss", f.gloss}};
}

// An upload as the API gives it; under a profile, also its named, scaled
// values.
json_value upload_event(const upload_snapshot &s,
                        const std::optional<kinetra::profile::platform_profile> &profile) {
    json_value object = kinetra::tool::upload_object(s.upload);
    if (profile) {
        object["values"] = kinetra::tool::named_object(*profile, s.upload);
    }
    object["seq"] = s.seq;
    // age_ms is measured when the event is built, so each client sees how old the reading is as it
    // goes out.
    object["age_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - s.received).count();
    return object;
}

bool constant_time_equal(const std::string &a, const std::string &b) {
    // Every byte of a is visited whatever it holds, and a length mismatch sets diff from the
    // start. b is indexed modulo its size, so a longer a never reads past it. An empty b never
    // matches.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i % (b.empty() ? 1 : b.size())]));
    }
    return diff == 0 && !b.empty();
}

bool is_json_media_type(const std::string &content_type) {
    // Parameters after ';' are dropped and the type is lowercased, so "Application/JSON;
    // charset=utf-8" passes.
    std::string media = content_type.substr(0, content_type.find(';'));
    std::transform(media.begin(), media.end(), media.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return media == "application/json";
}

class server {
  public:
    server(const serve_options &options, platform &p, listen_address bound)
        : options_(options), platform_(p), bound_(std::move(bound)) {}

    http_handlers handlers() {
        // The three handlers are the admission check, the router, and refusal as the error builder
        // handed to the HTTP layer.
        return {[this](const request &req) { return admit(req); },
                [this](const request &req) { return route(req); }, refusal};
    }

    // The address as bound (a port 0 asked for is known only then).
    void bind_to(listen_address bound) { bound_ = std::move(bound); }

  private:
    // The rules every request passes before any handler runs, in this order:
    // the Host it names, the token, read-only, the Origin and the media type
    // of anything that changes state.
    std::optional<response> admit(const request &req) const {
        if (!host_header_names_us(header_value(req, http::field::host), bound_)) {
            return refusal(http::status::forbidden, "the Host header does not name this server");
        }
        // Only /api/ paths need the token; the panel page at / loads without it.
        const bool api = path_of(req).rfind("/api/", 0) == 0;
        if (api && options_.token && !carries_token(req)) {
            response res = refusal(http::status::unauthorized,
                                   "this server needs Authorization: Bearer TOKEN");
            res.set(http::field::www_authenticate, "Bearer");
            return res;
        }
        // GET and HEAD stop here, so the read-only, Origin and media-type rules apply only to
        // requests that can change state.
        if (req.method() == http::verb::get || req.method() == http::verb::head) {
            return std::nullopt;
        }
        if (options_.read_only) {
            return refusal(http::status::forbidden,
                           "this server is read-only: nothing is sent to the platform");
        }
        if (req.find(http::field::origin) != req.end() &&
            header_value(req, http::field::origin) !=
                "http://" + header_value(req, http::field::host)) {
            return refusal(http::status::forbidden,
                           "requests that change state are taken from this server's own "
                           "page only");
        }
        // A body of any other media type, such as a form's, is refused before its text is parsed.
        if (!is_json_media_type(header_value(req, http::field::content_type))) {
            return refusal(http::status::unsupported_media_type,
                           "the body must be application/json");
        }
        return std::nullopt;
    }

    // A Bearer header; the upload stream also takes ?token=, because a
    // browser's EventSource cannot send headers.
    bool carries_token(const request &req) const {
        const std::string bearer = "Bearer ";
        const std::string header = header_value(req, http::field::authorization);
        // The header must start with exactly "Bearer ", case included.
        if (header.rfind(bearer, 0) == 0 &&
            constant_time_equal(header.substr(bearer.size()), *options_.token)) {
            return true;
        }
        // A query token is accepted on the upload stream only; every other API path needs the
        // header.
        if (path_of(req) != "/api/v1/uploads") {
            return false;
        }
        const auto query = query_param(req, "token");
        return query && constant_time_equal(*query, *options_.token);
    }

    reply route(const request &req) {
        const std::string_view path = path_of(req);
        const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
        const bool post = req.method() == http::verb::post;
        if (get && path == "/") {
            return {panel(), {}};
        }
        if (get && path == "/api/v1/upload") {
            return {get_upload(), {}};
        }
        if (get && path == "/api/v1/uploads") {
            return stream_uploads();
        }
        if (get && path == "/api/v1/status") {
            return {get_status(), {}};
        }
        if (post && path == "/api/v1/move") {
            return {post_move(req.body()), {}};
        }
        if (post && path == "/api/v1/flush") {
            // The flush takes the handle between two reads, as a move does.
            platform_.flush();
            return {json_response(http::status::ok, json_value{{"flushed", true}}), {}};
        }
        return {refusal(http::status::not_found, "no such endpoint"), {}};
    }

    static response panel() {
        response res{http::status::ok, 11};
        res.set(http::field::content_type, "text/html; charset=utf-8");
        // Inline script and style are allowed because the page carries both inline;
        // frame-ancestors 'none' keeps the page out of frames.
        res.set("Content-Security-Policy",
                "default-src 'self'; script-src 'unsafe-inline'; style-src "
                "'unsafe-inline'; frame-ancestors 'none'");
        res.body() = panel_html();
        return res;
    }

    response get_upload() const {
        if (const auto newest = platform_.newest()) {
            return json_response(http::status::ok, upload_event(*newest, options_.profile));
        }
        // Before the first upload the last recorded failure is reported, or a silence placeholder
        // when none has been recorded; either way the status is 503.
        const failure none =
            platform_.last_error().value_or(failure{AXIS_E_SILENT, "", "no upload received yet"});
        return json_response(http::status::service_unavailable, failure_object(none));
    }

    // Every new upload as an event; a comment when none came for a second,
    // which also finds a client gone away.
    reply stream_uploads() {
        // The count is raised before the check: the 57th stream takes clients_ to 57, is refused,
        // and takes its count back.
        if (++clients_ > stream_limit) {
            --clients_;
            return {refusal(http::status::service_unavailable,
                            "too many upload streams open; try again later"),
                    {}};
        }
        // The place is given back when the reply, and so the writer, is gone.
        std::shared_ptr<void> place(nullptr, [this](void *) { --clients_; });
        response head{http::status::ok, 11};
        head.set(http::field::content_type, "text/event-stream");
        head.set(http::field::cache_control, "no-store");
        return {std::move(head), [this, place](event_sink &out) {
                    // Starting at 0 makes wait_next give the newest upload first and then each
                    // later one in order.
                    std::uint64_t last_seq = 0;
                    for (;;) {
                        // After a second with nothing new, the comment line is sent instead, and a
                        // failed send ends the stream.
                        const auto next = platform_.wait_next(last_seq, std::chrono::seconds(1));
                        std::string event = ": waiting for the platform\n\n";
                        if (next) {
                            last_seq = next->seq;
                            // The event id is the upload's seq.
                            event = "id: " + std::to_string(next->seq) +
                                    "\ndata: " + json_line(upload_event(*next, options_.profile)) +
                                    "\n\n";
                        }
                        // Returning ends this stream's loop.
                        if (!out.send(event)) {
                            return;
                        }
                    }
                }};
    }

    response get_status() const {
        const auto &c = options_.connection;
        json_value limits = nullptr;
        if (c.limits) {
            // axis_limits is packed: its fields are copied, never bound to a reference.
            const axis_limits w = *c.limits;
            limits = json_value{{"x_max", std::int32_t{w.x_max}}, {"x_min", std::int32_t{w.x_min}},
                                {"y_max", std::int32_t{w.y_max}}, {"y_min", std::int32_t{w.y_min}},
                                {"z_max", std::int32_t{w.z_max}}, {"z_min", std::int32_t{w.z_min}}};
        }
        const auto last = platform_.last_error();
        const auto newest = platform_.newest();
        return json_response(
            http::status::ok,
            json_value{{"port", c.port},
                       {"head", c.head},
                       {"limits", std::move(limits)},
                       {"read_only", options_.read_only},
                       {"profile", profile_object()},
                       {"version", KINETRA_VERSION},
                       {"last_error", last ? failure_object(*last) : json_value(nullptr)},
                       {"clients", clients_.load()},
                       {"uploads", newest ? newest->seq : 0},
                       {"upload_rate", platform_.upload_rate()}});
    }

    // The profile's name and its axes' units, or null.
    json_value profile_object() const {
        if (!options_.profile) {
            return nullptr;
        }
        json_value units = json_value::object();
        for (std::size_t i = 0; i < 3; ++i) {
            if (const auto &axis = options_.profile->axes[i]) {
                // Only the axes that the profile defines appear in units.
                units[kinetra::profile::axis_name(i)] = axis->unit;
            }
        }
        return json_value{{"name", options_.profile->name}, {"units", std::move(units)}};
    }

    response post_move(const std::string &text) {
        const auto parsed = parse_move(text);
        if (const auto *bad = std::get_if<body_error>(&parsed)) {
            return json_response(http::status::bad_request,
                                 json_value{{"field", bad->field}, {"message", bad->message}});
        }
        const move_body &body = std::get<move_body>(parsed);
        kinetra::profile::axis_targets targets;
        // Targets are checked before the frame is written, so a refused wait never moves the
        // platform.
        if (body.wait) {
            std::string why;
            const int status = wait_targets(body.request, targets, why);
            if (status != 0) {
                // wait_targets returns the HTTP status to refuse with, 400 or 409.
                return json_response(static_cast<http::status>(status),
                                     json_value{{"field", "wait"}, {"message", why}});
            }
        }
        const move_result r = platform_.move(body.request);
        // Arrival following starts after this seq, so only uploads read after the frame count.
        const std::uint64_t sent_after = r.seq_at_send;
        if (r.refused) {
            return json_response(http::status::unprocessable_entity, failure_object(*r.refused));
        }
        // A write that stopped short reports 502 with both counts, for example "only 10 of 12
        // bytes sent".
        if (r.sent < r.frame_size) {
            return json_response(
                http::status::bad_gateway,
                json_value{{"sent", r.sent},
                           {"message", "only " + std::to_string(r.sent) + " of " +
                                           std::to_string(r.frame_size) +
                                           " bytes sent before the write timed out"}});
        }
        json_value answer{{"sent", r.sent}};
        if (body.wait) {
            // The HTTP answer waits here until the profile's rule ends the arrival.
            answer["arrival"] = wait_for_arrival(targets, sent_after);
        }
        return json_response(http::status::ok, answer);
    }

    // Where a waited-for move ends, checked before anything is sent: 0, or
    // the status to refuse it with and why.
    int wait_targets(const kinetra::tool::move_request &m, kinetra::profile::axis_targets &targets,
                     std::string &why) const {
        using kind = kinetra::tool::move_request::kind;
        if (!options_.profile) {
            why = "wait needs a platform profile: start the server with --profile FILE";
            return 400;
        }
        const auto &p = *options_.profile;
        try {
            if (m.what == kind::relative) {
                // A relative move's end point depends on where the platform is, so at least one
                // upload must have been read.
                const auto before = platform_.newest();
                if (!before) {
                    why = "where the platform is now is unknown: no upload yet";
                    return 409;
                }
                targets = kinetra::profile::relative_targets(
                    p, before->upload, {m.axes[0].target, m.axes[1].target, m.axes[2].target});
            } else {
                for (std::size_t i = 0; i < 3; ++i) {
                    // In a single-axis move only that axis is given a target; the others are left
                    // as targets holds them.
                    if (m.what != kind::single || static_cast<std::size_t>(m.axis - 'x') == i) {
                        targets[i] = m.axes[i].target;
                    }
                }
            }
            kinetra::profile::check_targets(p, targets);
        } catch (const kinetra::profile::profile_error &e) {
            why = e.what();
            return 400;
        } catch (const std::runtime_error &e) { // the platform is not at rest
            why = e.what();
            return 409;
        }
        return 0;
    }

    // Follows the uploads the reader thread brings in after the move, as the
    // profile's arrival rule says.
    json_value wait_for_arrival(const kinetra::profile::axis_targets &targets,
                                std::uint64_t after) const {
        std::uint64_t seen = after;
        // Gives the profile's wait loop uploads from the reader's store instead of reading the
        // port. Each call returns the newest upload after seen and moves seen to it, waiting up to
        // 500 ms before it reports silence.
        const auto next = [this, &seen](axis_upload &up) {
            // As the library's own read: about 500 ms before it says silent.
            const auto n = platform_.wait_newer(seen, std::chrono::milliseconds(500));
            if (!n) {
                return std::int32_t{AXIS_E_SILENT};
            }
            seen = n->seq;
            up = n->upload;
            return std::int32_t{AXIS_OK};
        };
        const auto r =
            kinetra::profile::wait_for_arrival(*options_.profile, targets, next, std::nullopt);
        json_value arrival{{"reason", kinetra::profile::reason_name(r.reason)},
                           {"seconds", r.seconds},
                           {"uploads", r.uploads}};
        // last is null when no upload was seen during the wait.
        arrival["last"] = r.last ? kinetra::tool::upload_object(*r.last) : json_value(nullptr);
        return arrival;
    }

    // The server holds references, so the options and the platform must outlive it; run_serve's
    // locals do.
    const serve_options &options_;
    platform &platform_;
    listen_address bound_;
    // The count of open upload streams, shown in status.
    std::atomic<int> clients_{0};
};

} // namespace

int run_serve(const serve_options &options) {
    auto address = parse_listen(options.listen);
    if (!address) {
        std::fprintf(stderr, "kinetra serve: --listen %s: give HOST:PORT or [IPV6]:PORT\n",
                     options.listen.c_str());
        return kinetra::tool::exit_usage;
    }
    if (!is_loopback(address->host) && !options.token) {
        std::fprintf(stderr,
                     "kinetra serve: --listen %s is reachable beyond this machine: give "
                     "--token TOKEN as well\n",
                     options.listen.c_str());
        return kinetra::tool::exit_usage;
    }
    // An empty token would lock out every API request, because constant_time_equal never accepts
    // an empty expected value.
    if (options.token && options.token->empty()) {
        std::fprintf(stderr, "kinetra serve: --token must not be empty\n");
        return kinetra::tool::exit_usage;
    }
    port_watch watch(options.connection.port); // before the handle, which refuses later opens
    axis_handle *handle = kinetra::tool::open_or_report(options.connection);
    if (handle == nullptr) {
        return kinetra::tool::exit_failed;
    }
    // From here the reader thread owns reading; it flushes first and then starts reading.
    platform owner(handle, std::move(watch));
    // Ready for Ctrl-C (or the stop file) before anyone knows the URL.
    const std::atomic<bool> &stop_requested =
        kinetra::sim::stop_on_signals_or_file(options.stop_file);
    server routes(options, owner, *address);
    http_server http(routes.handlers(), stop_requested, connection_limit);
    // listen gives an error message on failure and nothing on success.
    if (const auto why = http.listen(address->host, address->port)) {
        std::fprintf(stderr, "kinetra serve: cannot listen on %s: %s\n", options.listen.c_str(),
                     why->c_str());
        return kinetra::tool::exit_failed;
    }
    // A port of 0 asks for any free port. The bound one is read back and given to the router, so
    // the Host check and the printed URL use it.
    address->port = http.port();
    routes.bind_to(*address);
    std::printf("http://%s:%d/\n", url_host(address->host).c_str(), address->port);
    // Flushed at once, so a process reading the pipe gets the URL without waiting for the buffer
    // to fill.
    std::fflush(stdout);

    std::atomic<bool> done{false};
    // Polls every 100 ms for a stop request, or for done once run has returned.
    std::thread watcher([&] {
        while (!stop_requested.load() && !done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        owner.stop(); // wakes every upload stream
    });
    http.run();
    // done lets the watcher finish even when run returned without a stop request.
    done = true;
    // Joined before returning, so owner outlives the watcher's call to stop.
    watcher.join();
    return kinetra::tool::exit_ok;
}

} // namespace kinetra::serve
