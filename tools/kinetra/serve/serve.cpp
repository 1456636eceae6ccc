#include "serve.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <variant>

#include <httplib.h>

#include "arrival.h"
#include "json_text.h"
#include "listen_address.h"
#include "move_body.h"
#include "named_output.h"
#include "os_error.h"
#include "panel.h"
#include "platform.h"
#include "profile.h"
#include "stop_signals.h"

namespace kinetra::serve {

namespace {

using kinetra::tool::json_line;
using kinetra::tool::json_value;
using clock = std::chrono::steady_clock;

// Larger bodies get 413 before they are read; a move body is well under it.
constexpr std::size_t body_limit = 4096;
// Each upload stream holds a worker thread for as long as it listens; the
// streams may take all but a few, which stay free for the other requests.
constexpr std::size_t worker_threads = 64;
constexpr int stream_limit = 56;

void send_json(httplib::Response &res, int status, const json_value &body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(json_line(body), "application/json; charset=utf-8");
}

// Refusals say what was wrong with the request and nothing of the platform.
void refuse(httplib::Response &res, int status, const std::string &message) {
    send_json(res, status, json_value{{"message", message}});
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
    object["age_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - s.received).count();
    return object;
}

bool constant_time_equal(const std::string &a, const std::string &b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i % (b.empty() ? 1 : b.size())]));
    }
    return diff == 0 && !b.empty();
}

bool is_json_media_type(const std::string &content_type) {
    std::string media = content_type.substr(0, content_type.find(';'));
    std::transform(media.begin(), media.end(), media.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return media == "application/json";
}

class server {
  public:
    server(const serve_options &options, platform &p, listen_address bound)
        : options_(options), platform_(p), bound_(std::move(bound)) {}

    void install(httplib::Server &http) {
        http.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
        http.set_payload_max_length(body_limit);
        http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                   : httplib::Server::HandlerResponse::Handled;
        });
        http.Get("/", [](const httplib::Request &, httplib::Response &res) {
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; script-src 'unsafe-inline'; style-src "
                           "'unsafe-inline'; frame-ancestors 'none'");
            res.set_content(panel_html(), "text/html; charset=utf-8");
        });
        http.Get("/api/v1/upload",
                 [this](const httplib::Request &, httplib::Response &res) { get_upload(res); });
        http.Get("/api/v1/uploads",
                 [this](const httplib::Request &, httplib::Response &res) { stream_uploads(res); });
        http.Get("/api/v1/status",
                 [this](const httplib::Request &, httplib::Response &res) { get_status(res); });
        http.Post("/api/v1/move", [this](const httplib::Request &req, httplib::Response &res) {
            post_move(req, res);
        });
        http.Post("/api/v1/flush", [this](const httplib::Request &, httplib::Response &res) {
            platform_.flush();
            send_json(res, 200, json_value{{"flushed", true}});
        });
    }

  private:
    // The rules every request passes before any handler runs, in this order:
    // the Host it names, the token, read-only, the Origin and the media type
    // of anything that changes state.
    bool admit(const httplib::Request &req, httplib::Response &res) const {
        if (!host_header_names_us(req.get_header_value("Host"), bound_)) {
            refuse(res, 403, "the Host header does not name this server");
            return false;
        }
        const bool api = req.path.rfind("/api/", 0) == 0;
        if (api && options_.token && !carries_token(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            refuse(res, 401, "this server needs Authorization: Bearer TOKEN");
            return false;
        }
        if (req.method == "GET" || req.method == "HEAD") {
            return true;
        }
        if (options_.read_only) {
            refuse(res, 403, "this server is read-only: nothing is sent to the platform");
            return false;
        }
        const std::string origin = req.get_header_value("Origin");
        if (req.has_header("Origin") && origin != "http://" + req.get_header_value("Host")) {
            refuse(res, 403,
                   "requests that change state are taken from this server's own "
                   "page only");
            return false;
        }
        if (!is_json_media_type(req.get_header_value("Content-Type"))) {
            refuse(res, 415, "the body must be application/json");
            return false;
        }
        return true;
    }

    // A Bearer header; the upload stream also takes ?token=, because a
    // browser's EventSource cannot send headers.
    bool carries_token(const httplib::Request &req) const {
        const std::string bearer = "Bearer ";
        const std::string header = req.get_header_value("Authorization");
        if (header.rfind(bearer, 0) == 0 &&
            constant_time_equal(header.substr(bearer.size()), *options_.token)) {
            return true;
        }
        return req.path == "/api/v1/uploads" && req.has_param("token") &&
               constant_time_equal(req.get_param_value("token"), *options_.token);
    }

    void get_upload(httplib::Response &res) const {
        if (const auto newest = platform_.newest()) {
            send_json(res, 200, upload_event(*newest, options_.profile));
            return;
        }
        const failure none =
            platform_.last_error().value_or(failure{AXIS_E_SILENT, "", "no upload received yet"});
        send_json(res, 503, failure_object(none));
    }

    void stream_uploads(httplib::Response &res) {
        if (++clients_ > stream_limit) {
            --clients_;
            refuse(res, 503, "too many upload streams open; try again later");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        auto last_seq = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, last_seq](std::size_t, httplib::DataSink &sink) {
                const auto next = platform_.wait_next(*last_seq, std::chrono::seconds(1));
                std::string event;
                if (next) {
                    *last_seq = next->seq;
                    event = "id: " + std::to_string(next->seq) +
                            "\ndata: " + json_line(upload_event(*next, options_.profile)) + "\n\n";
                } else {
                    event = ": waiting for the platform\n\n"; // finds a client gone away
                }
                return sink.write(event.data(), event.size());
            },
            [this](bool) { --clients_; });
    }

    void get_status(httplib::Response &res) const {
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
        send_json(res, 200,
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
                units[kinetra::profile::axis_name(i)] = axis->unit;
            }
        }
        return json_value{{"name", options_.profile->name}, {"units", std::move(units)}};
    }

    void post_move(const httplib::Request &req, httplib::Response &res) {
        const auto parsed = parse_move(req.body);
        if (const auto *bad = std::get_if<body_error>(&parsed)) {
            send_json(res, 400, json_value{{"field", bad->field}, {"message", bad->message}});
            return;
        }
        const move_body &body = std::get<move_body>(parsed);
        kinetra::profile::axis_targets targets;
        if (body.wait) {
            std::string why;
            const int status = wait_targets(body.request, targets, why);
            if (status != 0) {
                send_json(res, status, json_value{{"field", "wait"}, {"message", why}});
                return;
            }
        }
        const move_result r = platform_.move(body.request);
        const std::uint64_t sent_after = r.seq_at_send;
        if (r.refused) {
            send_json(res, 422, failure_object(*r.refused));
            return;
        }
        if (r.sent < r.frame_size) {
            send_json(res, 502,
                      json_value{{"sent", r.sent},
                                 {"message", "only " + std::to_string(r.sent) + " of " +
                                                 std::to_string(r.frame_size) +
                                                 " bytes sent before the write timed out"}});
            return;
        }
        json_value answer{{"sent", r.sent}};
        if (body.wait) {
            answer["arrival"] = wait_for_arrival(targets, sent_after);
        }
        send_json(res, 200, answer);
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
                const auto before = platform_.newest();
                if (!before) {
                    why = "where the platform is now is unknown: no upload yet";
                    return 409;
                }
                targets = kinetra::profile::relative_targets(
                    p, before->upload, {m.axes[0].target, m.axes[1].target, m.axes[2].target});
            } else {
                for (std::size_t i = 0; i < 3; ++i) {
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
        arrival["last"] = r.last ? kinetra::tool::upload_object(*r.last) : json_value(nullptr);
        return arrival;
    }

    const serve_options &options_;
    platform &platform_;
    listen_address bound_;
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
    if (options.token && options.token->empty()) {
        std::fprintf(stderr, "kinetra serve: --token must not be empty\n");
        return kinetra::tool::exit_usage;
    }
    port_watch watch(options.connection.port); // before the handle, which refuses later opens
    axis_handle *handle = kinetra::tool::open_or_report(options.connection);
    if (handle == nullptr) {
        return kinetra::tool::exit_failed;
    }
    platform owner(handle, std::move(watch));
    httplib::Server http;
    const int port = address->port == 0
                         ? http.bind_to_any_port(address->host)
                         : (http.bind_to_port(address->host, address->port) ? address->port : -1);
    if (port < 0) {
        std::fprintf(stderr, "kinetra serve: cannot listen on %s: %s\n", options.listen.c_str(),
                     kinetra::tool::last_os_error().c_str());
        return kinetra::tool::exit_failed;
    }
    address->port = port;
    server routes(options, owner, *address);
    routes.install(http);
    // Ready for Ctrl-C before anyone knows the URL.
    const std::atomic<bool> &stop_requested = kinetra::sim::stop_on_signals();
    std::printf("http://%s:%d/\n", url_host(address->host).c_str(), port);
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!stop_requested.load() && !done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        owner.stop(); // wakes every upload stream
        http.stop();
    });
    http.listen_after_bind();
    done = true;
    watcher.join();
    return kinetra::tool::exit_ok;
}

} // namespace kinetra::serve
