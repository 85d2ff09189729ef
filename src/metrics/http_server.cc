#include "metrics/http_server.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/write.hpp>

#include "metrics/exposition.h"

namespace vextrolan {

namespace {

std::string response(std::string_view status, std::string_view type, const std::string& body, bool with_body,
                     std::string_view extra = {}) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += type;
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
    out += extra;
    out += "Connection: close\r\n\r\n";
    if (with_body) out += body;
    return out;
}

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// One open client: its socket, and when it last sent a byte (or connected). Counted from its
// accept, before its task first runs, so a burst of connections cannot pass the limit.
struct OpenClient {
    Socket socket;
    std::chrono::steady_clock::time_point active = std::chrono::steady_clock::now();
};

}  // namespace

class MetricsClients {
public:
    explicit MetricsClients(MetricsBody body) : body_(std::move(body)) {}
    const MetricsBody& body() const { return body_; }

    // Makes room for one more: at the limit, the client idle longest is closed (its task then ends
    // by itself) and no longer counted.
    void makeRoom() {
        if (open_.size() < kMaxClients) return;
        auto idlest = std::min_element(open_.begin(), open_.end(),
                                       [](const OpenClient* a, const OpenClient* b) { return a->active < b->active; });
        closeSocket((*idlest)->socket);
        open_.erase(idlest);
    }
    void add(OpenClient* client) { open_.push_back(client); }
    void remove(OpenClient* client) { open_.erase(std::remove(open_.begin(), open_.end(), client), open_.end()); }

private:
    MetricsBody body_;
    std::vector<OpenClient*> open_;  // at most kMaxClients
};

namespace {

// One client: read the head within its limit, answer, close. The timer closes the socket, which
// ends whichever wait is pending; so does a newcomer that finds this client the idlest.
Task<> serveClient(std::unique_ptr<OpenClient> self, std::shared_ptr<MetricsClients> clients) {
    Socket& socket = self->socket;
    Timer limit(socket.get_executor());
    limit.expires_after(kHeadLimit);
    limit.async_wait([&socket](const asio::error_code& ec) {
        if (!ec) closeSocket(socket);
    });
    HttpRequestReader reader;
    char buf[1024];
    while (reader.state() == HttpRequestReader::State::kNeedMore) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
        if (ec) break;
        self->active = std::chrono::steady_clock::now();
        reader.feed(std::string_view(buf, n));
    }
    if (reader.state() != HttpRequestReader::State::kNeedMore && socket.is_open()) {
        const std::string answer = answerRequest(reader, clients->body());
        limit.expires_after(kWriteLimit);
        limit.async_wait([&socket](const asio::error_code& ec) {
            if (!ec) closeSocket(socket);
        });
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
        (void)wec;
        (void)written;
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    clients->remove(self.get());
    limit.cancel();
    closeSocket(socket);
    // The timer's handler holds a reference to the socket: let it run before the frame goes.
    limit.expires_at(Timer::time_point::min());
    co_await limit.async_wait(kTuple);
}

}  // namespace

std::string answerRequest(const HttpRequestReader& request, const MetricsBody& body) {
    switch (request.state()) {
        case HttpRequestReader::State::kMalformed:
            return response("400 Bad Request", kTextType, "Bad request.\n", true);
        case HttpRequestReader::State::kTooLarge:
            return response("431 Request Header Fields Too Large", kTextType, "Request head too large.\n", true);
        case HttpRequestReader::State::kNeedMore:
        case HttpRequestReader::State::kComplete: break;
    }
    const bool head = request.method() == "HEAD";
    if (request.path() != "/metrics") return response("404 Not Found", kTextType, "Not found.\n", !head);
    if (request.method() != "GET" && !head) {
        return response("405 Method Not Allowed", kTextType, "Method not allowed.\n", true, "Allow: GET, HEAD\r\n");
    }
    return response("200 OK", kExpositionType, body(), !head);
}

std::shared_ptr<MetricsClients> metricsClients(MetricsBody body) {
    return std::make_shared<MetricsClients>(std::move(body));
}

Task<> serveMetrics(std::shared_ptr<Acceptor> listener, std::shared_ptr<MetricsClients> clients) {
    Acceptor& acceptor = *listener;
    Timer pause(acceptor.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kTuple);
        if (!acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors, most likely: the tunnels come first, so wait instead of spinning.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        clients->makeRoom();
        auto client = std::make_unique<OpenClient>(OpenClient{std::move(socket)});
        clients->add(client.get());
        asio::co_spawn(acceptor.get_executor(), serveClient(std::move(client), clients), asio::detached);
    }
}

}  // namespace vextrolan
