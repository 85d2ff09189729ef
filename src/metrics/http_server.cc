#include "metrics/http_server.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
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
    MetricsClients(MetricsBody body, ReadinessCheck ready) : body_(std::move(body)), ready_(std::move(ready)) {}
    const MetricsBody& body() const { return body_; }
    const ReadinessCheck& ready() const { return ready_; }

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
    ReadinessCheck ready_;
    std::vector<OpenClient*> open_;  // at most kMaxClients
};

namespace {

using namespace asio::experimental::awaitable_operators;

// Reads the request head into the reader until it is decided or the client stops sending.
Task<> readHead(OpenClient& client, HttpRequestReader& reader) {
    char buf[1024];
    while (reader.state() == HttpRequestReader::State::kNeedMore) {
        auto [ec, n] = co_await client.socket.async_read_some(asio::buffer(buf), kTuple);
        if (ec) co_return;
        client.active = std::chrono::steady_clock::now();
        reader.feed(std::string_view(buf, n));
    }
}

// One client: read the head within its limit, answer within another, close. Each wait races its
// timer, and whichever ends first cancels the other; a newcomer that finds this client the idlest
// closes its socket, which ends the wait too.
Task<> serveClient(std::unique_ptr<OpenClient> self, std::shared_ptr<MetricsClients> clients) {
    Socket& socket = self->socket;
    Timer limit(socket.get_executor());
    limit.expires_after(kHeadLimit);
    HttpRequestReader reader;
    auto read = co_await (readHead(*self, reader) || limit.async_wait(kTuple));
    if (read.index() == 0 && reader.state() != HttpRequestReader::State::kNeedMore && socket.is_open()) {
        const std::string answer = answerRequest(reader, clients->body(), clients->ready());
        limit.expires_after(kWriteLimit);
        auto written = co_await (asio::async_write(socket, asio::buffer(answer), kTuple) || limit.async_wait(kTuple));
        // A client that took too long to read its answer is only closed.
        asio::error_code ignored;
        if (written.index() == 0) socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    clients->remove(self.get());
    closeSocket(socket);
}

}  // namespace

std::string answerRequest(const HttpRequestReader& request, const MetricsBody& body, const ReadinessCheck& ready) {
    switch (request.state()) {
        case HttpRequestReader::State::kMalformed:
            return response("400 Bad Request", kTextType, "Bad request.\n", true);
        case HttpRequestReader::State::kTooLarge:
            return response("431 Request Header Fields Too Large", kTextType, "Request head too large.\n", true);
        case HttpRequestReader::State::kNeedMore:
        case HttpRequestReader::State::kComplete: break;
    }
    const bool head = request.method() == "HEAD";
    const std::string_view path = request.path();
    if (path != "/metrics" && path != "/ready" && path != "/live") {
        return response("404 Not Found", kTextType, "Not found.\n", !head);
    }
    if (request.method() != "GET" && !head) {
        return response("405 Method Not Allowed", kTextType, "Method not allowed.\n", true, "Allow: GET, HEAD\r\n");
    }
    // Answering at all is what liveness means: the endpoint runs on an event loop of the tunnels.
    if (path == "/live") return response("200 OK", kTextType, "Live: the process runs.\n", !head);
    if (path == "/ready") {
        const Readiness now = ready();
        return response(now.ready ? "200 OK" : "503 Service Unavailable", kTextType, now.why + "\n", !head);
    }
    return response("200 OK", kExpositionType, body(), !head);
}

std::shared_ptr<MetricsClients> metricsClients(MetricsBody body, ReadinessCheck ready) {
    return std::make_shared<MetricsClients>(std::move(body), std::move(ready));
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
