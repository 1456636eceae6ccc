// The HTTP/1.1 side of `kinetra serve`, on Boost.Beast over Boost.Asio: an
// acceptor and one thread per connection, up to a fixed number of
// connections. What the requests mean is the handlers' business.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kinetra::serve {

namespace http = boost::beast::http;
using request = http::request<http::string_body>;
using response = http::response<http::string_body>;

// Writes the events of a text/event-stream response, one chunk each.
class event_sink {
  public:
    virtual ~event_sink() = default;
    // False once the client has gone or the server is stopping.
    virtual bool send(std::string_view text) = 0;
};

// A handler's answer: a whole response, or (when `events` is set) the
// response's header followed by the events `events` writes until it returns.
struct reply {
    response head;
    std::function<void(event_sink &)> events;
};

struct http_handlers {
    // Called once a request's header is in, before its body is read: a
    // refusal, or nullopt to go on.
    std::function<std::optional<response>(const request &header)> admit;
    // Called with the whole request once it has been admitted.
    std::function<reply(const request &)> handle;
    // The server's own refusals (413, 400 for what is not HTTP, 503 when
    // every connection is taken).
    std::function<response(http::status, const std::string &message)> refuse;
};

class http_server {
  public:
    // Larger bodies are refused (413) before they are read.
    static constexpr std::size_t body_limit = 4096;

    http_server(http_handlers handlers, const std::atomic<bool> &stop, std::size_t max_connections);
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    // Binds and listens; the reason when that fails.
    std::optional<std::string> listen(const std::string &host, int port);
    int port() const;
    // Serves until the stop flag is set, then ends every connection and
    // returns once their threads have.
    void run();

  private:
    class connection;
    struct worker;
    struct listener; // Asio's acceptor and its io_context

    bool accept(connection &next);
    void start(std::unique_ptr<connection> c);
    void reap_finished();

    http_handlers handlers_;
    const std::atomic<bool> &stop_;
    std::size_t max_connections_;
    std::unique_ptr<listener> listener_;
    std::list<worker> workers_;
};

} // namespace kinetra::serve
