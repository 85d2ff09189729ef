// TLS enters the runtime here: the listener's context built once per tunnel, the backend's
// settings built for every connection, and the streams that carry the records.
#include "tunnel/tls_hooks.h"

#include <map>
#include <mutex>

#include "tls/context.h"
#include "tls/custom.h"
#include "tls/side_settings.h"
#include "tls/tls_stream.h"

namespace vextrolan {

struct ListenerTLS {
    std::shared_ptr<const TLSContext> context;
};

namespace {

// The dial context depends only on the connect side's custom string, which never changes while the
// process runs, so one context serves every dial with the same string. The settings that belong
// to a connection go on its SSL.
Result<std::shared_ptr<const TLSContext>> dialContext(const std::string& custom) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const TLSContext>> contexts;
    std::lock_guard lock(mutex);
    if (auto found = contexts.find(custom); found != contexts.end()) return found->second;
    TLSSettings parts;
    if (Status err = applyCustom(custom, parts)) return *err;
    Result<std::shared_ptr<const TLSContext>> made = TLSContext::create(TLSContext::Side::kDial, std::move(parts));
    if (made) contexts.emplace(custom, *made);
    return made;
}

}  // namespace

Status checkConnectCustom(const Tunnel& tunnel) {
    TLSSettings scratch;
    return applyCustom(tunnel.Connect.Custom, scratch);
}

Result<std::shared_ptr<const ListenerTLS>> buildListenerTLS(const Tunnel& tunnel) {
    Result<std::shared_ptr<const TLSContext>> context =
        TLSContext::create(TLSContext::Side::kListener, listenerSettings(tunnel));
    if (!context) return context.error();
    return std::make_shared<const ListenerTLS>(ListenerTLS{std::move(*context)});
}

StreamPtr acceptTLS(Socket socket, const std::shared_ptr<const ListenerTLS>& tls) {
    Result<SslPtr> ssl = newListenerSSL(tls->context);
    // Without an SSL the stream fails its first operation, and the relay ends.
    SslPtr handle = ssl ? std::move(*ssl) : SslPtr();
    if (handle) {
        asio::error_code ec;
        socket.non_blocking(true, ec);
        SSL_set_fd(handle.get(), socket.native_handle());
    }
    return std::make_shared<TLSStream>(std::move(socket), std::move(handle), false,
                                       tls->context->settings().dynamic_record_sizing_disabled);
}

Task<Result<StreamPtr>> handshakeBackendTLS(Socket& socket, const Tunnel& tunnel) {
    auto settings = std::make_shared<const TLSSettings>(backendSettings(tunnel));
    Result<std::shared_ptr<const TLSContext>> context = dialContext(tunnel.Connect.Custom);
    if (!context) co_return context.error();
    bool sizing_disabled = settings->dynamic_record_sizing_disabled;
    Result<SslPtr> ssl = newDialSSL(*context, std::move(settings));
    if (!ssl) co_return ssl.error();
    if (Status err = co_await runHandshake(ssl->get(), socket)) co_return *err;
    co_return StreamPtr(std::make_shared<TLSStream>(std::move(socket), std::move(*ssl), true, sizing_disabled));
}

}  // namespace vextrolan
