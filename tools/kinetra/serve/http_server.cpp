#include "http_server.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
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

// Reads go in pieces of this size.
constexpr std::size_t read_size = 4096;

// The one completion handler of every operation here, so that each
// operation is compiled once (Beast's composed operations are costly to
// build, once per handler type).
struct completion {
    std::optional<error_code> *result;
    std::size_t *bytes;
    void operator()(error_code ec, std::size_t n) const {
        *bytes = n;
        *result = ec;
    }
};

// The wire form of a response (or of its header alone).
template <class Message> std::string wire_form(const Message &m) {
    std::ostringstream out;
    out << m;
    return out.str();
}

// One chunk of a chunked body.
std::string chunk(std::string_view text) {
    char size[20];
    const auto end = std::to_chars(size, size + sizeof size, text.size(), 16).ptr;
    std::string framed(size, end);
    framed.append("\r\n").append(text).append("\r\n");
    return framed;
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

    bool send(std::string_view text) override { return !stop_.load() && !write_all(chunk(text)); }

  private:
    // Reads and answers one request; false when the connection is done.
    bool serve_one() {
        http::request_parser<http::string_body> parser;
        // The limit applies once the request has been admitted: a refusal
        // for its headers comes first. (Not boost::none: Beast 1.74 takes
        // that for a limit below any Content-Length.)
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        error_code ec = parse(parser, false, idle_timeout);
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
            if (!continue_if_expected(header)) {
                return false;
            }
            ec = parse(parser, true, transfer_timeout);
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

    // Feeds the parser what the client sends until it has the header, or
    // (whole) the whole request.
    error_code parse(http::request_parser<http::string_body> &parser, bool whole,
                     std::chrono::seconds timeout) {
        parser.eager(whole);
        while (!(whole ? parser.is_done() : parser.is_header_done())) {
            error_code ec;
            const std::size_t used = buffer_.size() > 0 ? parser.put(buffer_.data(), ec) : 0;
            buffer_.consume(used);
            if (ec && ec != http::error::need_more) {
                return ec;
            }
            if (used == 0 || ec) {
                ec = read_more(timeout);
                if (ec == net::error::eof) {
                    return http::error::end_of_stream;
                }
                if (ec) {
                    return ec;
                }
            }
        }
        return {};
    }

    // A client that asked to hear first (Expect: 100-continue, as curl does
    // for larger bodies) is told to send its body.
    bool continue_if_expected(const request &header) {
        const auto expect = header.find(http::field::expect);
        return expect == header.end() || !boost::beast::iequals(expect->value(), "100-continue") ||
               !write_all("HTTP/1.1 100 Continue\r\n\r\n");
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
        if (write_all(wire_form(r))) {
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
        answer.head.chunked(true);
        if (!write_all(wire_form(answer.head.base()))) {
            answer.events(*this);
            (void)write_all("0\r\n\r\n");
        }
    }

    // Before closing: says no more is sent, then lets the client's unread
    // bytes in for a moment, so that closing on them does not reset the
    // connection before the client has read the answer.
    void linger() {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        for (int i = 0; i < 16 && !ec; ++i) {
            buffer_.clear();
            ec = read_more(std::chrono::seconds(1));
        }
    }

    // Appends what the client sends next to buffer_.
    error_code read_more(std::chrono::seconds timeout) {
        std::optional<error_code> result;
        std::size_t bytes = 0;
        stream_.expires_after(timeout);
        stream_.async_read_some(buffer_.prepare(read_size), completion{&result, &bytes});
        run_until(result);
        buffer_.commit(bytes);
        return *result;
    }

    error_code write_all(std::string_view bytes) {
        std::optional<error_code> result;
        std::size_t written = 0;
        stream_.expires_after(transfer_timeout);
        net::async_write(stream_, net::buffer(bytes.data(), bytes.size()),
                         completion{&result, &written});
        run_until(result);
        return *result;
    }

    // Runs the connection's io_context until the operation begun has set
    // its result, the way a blocking call would wait; when the server is
    // told to stop first, closes the stream so that the operation ends with
    // an error.
    void run_until(const std::optional<error_code> &result) {
        context_.restart();
        while (!result) {
            context_.run_for(stop_poll);
            if (!result && stop_.load()) {
                stream_.close();
            }
        }
    }

    const http_handlers &handlers_;
    const std::atomic<bool> &stop_;
    net::io_context context_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
};

struct http_server::listener {
    net::io_context context;
    tcp::acceptor acceptor{context};
};

struct http_server::worker {
    std::unique_ptr<connection> served;
    std::atomic<bool> finished{false};
    std::thread thread;
};

http_server::http_server(http_handlers handlers, const std::atomic<bool> &stop,
                         std::size_t max_connections)
    : handlers_(std::move(handlers)), stop_(stop), max_connections_(max_connections),
      listener_(std::make_unique<listener>()) {}

http_server::~http_server() {
    for (auto &w : workers_) {
        if (w.thread.joinable()) {
            w.thread.join();
        }
    }
}

std::optional<std::string> http_server::listen(const std::string &host, int port) {
    error_code ec;
    tcp::resolver resolver(listener_->context);
    const auto endpoints = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) {
        return ec.message();
    }
    for (const auto &entry : endpoints) {
        const tcp::endpoint endpoint = entry.endpoint();
        listener_->acceptor.close(ec);
        listener_->acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
        // A restarted server takes its port back at once. (Windows' own
        // SO_REUSEADDR would let another program share the port.)
        if (!ec) {
            listener_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        }
#endif
        if (!ec) {
            listener_->acceptor.bind(endpoint, ec);
        }
        if (!ec) {
            listener_->acceptor.listen(tcp::acceptor::max_listen_connections, ec);
        }
        if (!ec) {
            return std::nullopt;
        }
    }
    listener_->acceptor.close();
    return ec ? ec.message() : "no address found";
}

int http_server::port() const { return listener_->acceptor.local_endpoint().port(); }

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
    listener_->acceptor.close(ignored);
    for (auto &w : workers_) {
        w.thread.join();
    }
    workers_.clear();
}

// Waits for the next client; false when there is none (stopping, or a
// failed accept).
bool http_server::accept(connection &next) {
    std::optional<error_code> result;
    listener_->acceptor.async_accept(next.socket(), [&result](error_code ec) { result = ec; });
    listener_->context.restart();
    while (!result) {
        listener_->context.run_for(stop_poll);
        if (!result && stop_.load()) {
            error_code ignored;
            listener_->acceptor.close(ignored);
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
        net::write(c->socket(), net::buffer(wire_form(busy)), ec);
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
