// TLS is not built yet: plain tunnels work, a tunnel that asks for TLS fails with a plain statement
// of that through its normal error message.
#include "tunnel/tls_hooks.h"

namespace vextrolan {

struct ListenerTLS {};

Status checkConnectCustom(const Tunnel&) { return std::nullopt; }

Result<std::shared_ptr<const ListenerTLS>> buildListenerTLS(const Tunnel&) {
    return Error("TLS listeners are not available yet");
}

// Never reached while buildListenerTLS fails.
StreamPtr acceptTLS(tcp::socket socket, const std::shared_ptr<const ListenerTLS>&) {
    return std::make_shared<PlainStream>(std::move(socket));
}

asio::awaitable<Result<StreamPtr>> handshakeBackendTLS(tcp::socket&, const Tunnel&) {
    co_return Error("TLS connections to backends are not available yet");
}

}  // namespace vextrolan
