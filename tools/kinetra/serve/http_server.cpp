#include "http_server.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

namespace kinetra::serve {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

// How often a blocked wait looks at the stop flag.
constexpr auto stop_poll = std::chrono::milliseconds(100);
// A connection with no request coming frees its place after this long.
constexpr auto idle_timeout = std::chrono::seconds(30);
// A client that takes longer than this to send a body or to take an answer
// (or one event) has gone.
constexpr auto transfer_timeout = std::chrono::seconds(10);

// Runs `start`'s asynchronous operation on `context` until it completes, the
// way a blocking call would; when the server is told to stop first, closes
// the stream so that the operation ends with an error.
template <class Start>
error_code await(net::io_context &context, beast::tcp_stream &stream, const std::atomic<bool> &stop,
                 Start start) {
    std::optional<error_code> result;
    start([&result](error_code ec, std::size_t) { result = ec; });
    context.restart();
    while (!result) {
        context.run_for(stop_poll);
        if (!result && stop.load()) {
            stream.close();
        }
    }
    return *result;
}

// What the client sent is no HTTP request (as opposed to the connection
// closing or timing out).
bool is_malformed(const error_code &ec) {
    static const auto &parse_errors = http::make_error_code(http::error::bad_version).category();
    return ec.category() == parse_errors && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

} // namespace

// One client's connection, served on a thread of its own with an
// io_context of its own: requests one after another (keep-alive) until the
// client closes, a timeout, an event stream's end or the server's stop.
class http_server::connection final : public event_sink {
  public:
    connection(const http_handlers &handlers, const std::atomic<bool> &stop)
        : handlers_(handlers), stop_(stop), stream_(context_) {}

    tcp::socket &socket() { return stream_.socket(); }

    // The thread's whole work; nothing escapes it.
    void serve() noexcept {
        try {
            while (serve_one()) {
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "kinetra serve: a connection ended: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "kinetra serve: a connection ended\n");
        }
        error_code ignored;
        stream_.socket().close(ignored);
    }

    bool send(std::string_view text) override {
        if (stop_.load()) {
            return false;
        }
        stream_.expires_after(transfer_timeout);
        return !wait([&](auto done) {
            net::async_write(stream_, http::make_chunk(net::buffer(text.data(), text.size())),
                             std::move(done));
        });
    }

  private:
    template <class Start> error_code wait(Start start) {
        return await(context_, stream_, stop_, std::move(start));
    }

    // Reads and answers one request; false when the connection is done.
    bool serve_one() {
        http::request_parser<http::string_body> parser;
        // The limit applies once the request has been admitted: a refusal
        // for its headers comes first. (Not boost::none: Beast 1.74 takes
        // that for a limit below any Content-Length.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(idle_timeout);
        error_code ec = wait(
            [&](auto done) { http::async_read_header(stream_, buffer_, parser, std::move(done)); });
        if (ec) {
            if (is_malformed(ec)) {
                finish(handlers_.refuse(http::status::bad_request, "this is not HTTP/1.1"), false,
                       false);
            }
            return false;
        }
        const request &header = parser.get();
        const bool head_only = header.method() == http::verb::head;
        const bool keep_alive = header.keep_alive();
        if (auto refusal = handlers_.admit(header)) {
            // A body that came with it is not read, and ends the connection.
            return finish(std::move(*refusal), keep_alive && parser.is_done(), head_only);
        }
        if (parser.content_length().value_or(0) > body_limit) {
            return finish(too_large(), false, head_only);
        }
        if (!parser.is_done()) {
            parser.body_limit(body_limit);
            stream_.expires_after(transfer_timeout);
            if (!continue_if_expected(header)) {
                return false;
            }
            ec = wait(
                [&](auto done) { http::async_read(stream_, buffer_, parser, std::move(done)); });
            if (ec == http::error::body_limit) {
                return finish(too_large(), false, head_only);
            }
            if (ec) {
                return false;
            }
        }
        reply answer = handlers_.handle(parser.get());
        if (answer.events && !head_only) {
            stream_events(answer);
            return false;
        }
        return finish(std::move(answer.head), keep_alive, head_only);
    }

    // A client that asked to hear first (Expect: 100-continue, as curl does
    // for larger bodies) is told to send its body.
    bool continue_if_expected(const request &header) {
        const auto expect = header.find(http::field::expect);
        if (expect == header.end() || !boost::beast::iequals(expect->value(), "100-continue")) {
            return true;
        }
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        return !wait([&](auto done) { http::async_write(stream_, go_on, std::move(done)); });
    }

    response too_large() const {
        return handlers_.refuse(http::status::payload_too_large,
                                "the body is larger than " + std::to_string(body_limit) + " bytes");
    }

    // Writes a whole response; true when the connection goes on.
    bool finish(response r, bool keep_alive, bool head_only) {
        r.keep_alive(keep_alive);
        r.prepare_payload();
        if (head_only) {
            const auto size = r.body().size();
            r.body().clear();
            r.content_length(size);
        }
        stream_.expires_after(transfer_timeout);
        const error_code ec =
            wait([&](auto done) { http::async_write(stream_, r, std::move(done)); });
        if (ec) {
            return false;
        }
        if (!keep_alive) {
            linger();
        }
        return keep_alive;
    }

    // A header saying chunked, then the events, then the last chunk. The
    // connection ends with the stream.
    void stream_events(reply &answer) {
        http::response<http::empty_body> head{answer.head.result(), answer.head.version()};
        for (const auto &field : answer.head) {
            head.set(field.name_string(), field.value());
        }
        head.chunked(true);
        http::response_serializer<http::empty_body> serializer{head};
        stream_.expires_after(transfer_timeout);
        if (wait([&](auto done) {
                http::async_write_header(stream_, serializer, std::move(done));
            })) {
            return;
        }
        answer.events(*this);
        stream_.expires_after(transfer_timeout);
        (void)wait([&](auto done) {
            net::async_write(stream_, http::make_chunk_last(), std::move(done));
        });
    }

    // Before closing: says no more is sent, then lets the client's unread
    // bytes in for a moment, so that closing on them does not reset the
    // connection before the client has read the answer.
    void linger() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(std::chrono::seconds(1));
        char sink[4096];
        for (int i = 0; i < 16 && !ec; ++i) {
            ec = wait(
                [&](auto done) { stream_.async_read_some(net::buffer(sink), std::move(done)); });
        }
    }

    const http_handlers &handlers_;
    const std::atomic<bool> &stop_;
    net::io_context context_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
};

struct http_server::worker {
    std::unique_ptr<connection> served;
    std::atomic<bool> finished{false};
    std::thread thread;
};

http_server::http_server(http_handlers handlers, const std::atomic<bool> &stop,
                         std::size_t max_connections)
    : handlers_(std::move(handlers)), stop_(stop), max_connections_(max_connections),
      acceptor_(context_) {}

http_server::~http_server() {
    for (auto &w : workers_) {
        if (w.thread.joinable()) {
            w.thread.join();
        }
    }
}

std::optional<std::string> http_server::listen(const std::string &host, int port) {
    error_code ec;
    tcp::resolver resolver(context_);
    const auto endpoints = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) {
        return ec.message();
    }
    for (const auto &entry : endpoints) {
        const tcp::endpoint endpoint = entry.endpoint();
        acceptor_.close(ec);
        acceptor_.open(endpoint.protocol(), ec);
#ifndef _WIN32
        // A restarted server takes its port back at once. (Windows' own
        // SO_REUSEADDR would let another program share the port.)
        if (!ec) {
            acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        }
#endif
        if (!ec) {
            acceptor_.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor_.listen(tcp::acceptor::max_listen_connections, ec);
        }
        if (!ec) {
            return std::nullopt;
        }
    }
    acceptor_.close();
    return ec ? ec.message() : "no address found";
}

int http_server::port() const { return acceptor_.local_endpoint().port(); }

void http_server::run() {
    while (!stop_.load()) {
        reap_finished();
        try {
            auto next = std::make_unique<connection>(handlers_, stop_);
            if (accept(*next)) {
                start(std::move(next));
            }
        } catch (const std::exception &e) {
            // No thread or no memory for one more connection: it is closed,
            // the others go on.
            std::fprintf(stderr, "kinetra serve: a connection refused: %s\n", e.what());
        }
    }
    error_code ignored;
    acceptor_.close(ignored);
    for (auto &w : workers_) {
        w.thread.join();
    }
    workers_.clear();
}

// Waits for the next client; false when there is none (stopping, or a
// failed accept).
bool http_server::accept(connection &next) {
    std::optional<error_code> result;
    acceptor_.async_accept(next.socket(), [&result](error_code ec) { result = ec; });
    context_.restart();
    while (!result) {
        context_.run_for(stop_poll);
        if (!result && stop_.load()) {
            error_code ignored;
            acceptor_.close(ignored);
        }
    }
    if (*result) {
        if (*result != net::error::operation_aborted) {
            // Out of descriptors, say: wait a little rather than spin.
            std::this_thread::sleep_for(stop_poll);
        }
        return false;
    }
    return true;
}

// A thread for the new connection, or, when every place is taken, a short
// 503 and the connection closed.
void http_server::start(std::unique_ptr<connection> c) {
    if (workers_.size() >= max_connections_) {
        response busy = handlers_.refuse(http::status::service_unavailable,
                                         "too many connections open; try again later");
        busy.keep_alive(false);
        busy.prepare_payload();
        error_code ec;
        http::write(c->socket(), busy, ec);
        c->socket().shutdown(tcp::socket::shutdown_both, ec);
        return;
    }
    auto &w = workers_.emplace_back();
    w.served = std::move(c);
    try {
        w.thread = std::thread([&w] {
            w.served->serve();
            w.finished = true;
        });
    } catch (...) {
        workers_.pop_back();
        throw;
    }
}

void http_server::reap_finished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished.load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace kinetra::serve
