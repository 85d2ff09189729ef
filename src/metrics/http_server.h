// The metrics endpoint: a plain HTTP/1.1 listener that answers one request per connection. It runs
// on an event loop of the tunnels and never blocks it: every wait is asynchronous, a client gets
// kHeadLimit to send its request head and kWriteLimit to take the answer, the head is bounded by the
// reader, and at most kMaxClients are served at once (more are closed at once).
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
inline constexpr std::size_t kMaxClients = 16;

// Makes the scrape's body; called on the endpoint's thread for each GET or HEAD of /metrics.
using MetricsBody = std::function<std::string()>;

// The whole response to a reader that has come to an end (complete, malformed or too large).
std::string answerRequest(const HttpRequestReader& request, const MetricsBody& body);

// Accepts and serves scrapers until the process ends, or until the acceptor is closed (on its own
// thread) when a reload moves the endpoint.
Task<> serveMetrics(std::shared_ptr<Acceptor> acceptor, MetricsBody body);

}  // namespace vextrolan
