// The metrics endpoint: a plain HTTP/1.1 listener that answers one request per connection. It runs
// on an event loop of the tunnels and never blocks it: every wait is asynchronous, clients are
// served side by side, a client gets kHeadLimit to send its request head and kWriteLimit to take the
// answer, and the head is bounded by the reader. At most kMaxClients are open at once; one more
// closes the client that has been idle longest, so silent sockets can never lock scrapers out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "metrics/http_request.h"
#include "net/stream.h"

namespace vextrolan {

inline constexpr std::chrono::seconds kHeadLimit{5};
inline constexpr std::chrono::seconds kWriteLimit{5};
inline constexpr std::size_t kMaxClients = 64;

// Makes the scrape's body; called on the endpoint's thread for each GET or HEAD of /metrics.
using MetricsBody = std::function<std::string()>;

// Whether the process takes new clients, and a sentence saying why (or why not), for a load
// balancer's health check; asked on the endpoint's thread for each GET or HEAD of /ready.
struct Readiness {
    bool ready = false;
    std::string why;
};
using ReadinessCheck = std::function<Readiness()>;

// The whole response to a reader that has come to an end (complete, malformed or too large):
// /metrics the scrape, /ready 200 or 503 with the reason, /live 200 while the process answers.
std::string answerRequest(const HttpRequestReader& request, const MetricsBody& body, const ReadinessCheck& ready);

// The open clients of one endpoint, which its listeners (one per loopback address) share, and what
// they are answered with. Touched from the endpoint's thread only.
class MetricsClients;
std::shared_ptr<MetricsClients> metricsClients(MetricsBody body, ReadinessCheck ready);

// Accepts and serves scrapers until the process ends, or until the acceptor is closed (on its own
// thread) when a reload moves the endpoint. Every listener of one endpoint runs on the same thread.
Task<> serveMetrics(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<MetricsClients> clients);

}  // namespace vextrolan
