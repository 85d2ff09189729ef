// The PROXY protocol header parser on arbitrary peeked bytes: every answer must be consistent with
// itself, with the parse of any shorter peek, and with the builders.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "net/proxy_header.h"

using namespace vextrolan;

namespace {

using State = ProxyParse::State;

ProxyParse parseText(const std::string& s) {
    return parseProxyHeader({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

void check(bool ok) {
    if (!ok) std::abort();
}

// Rebuilding a decoded SSL record from what a TLS listener would know must give back that record,
// less what the builder leaves out (empty or over-long values, bits it never sets).
void checkTlsRebuild(const ProxyHeader& h) {
    const ProxySslRecord& ssl = *h.ssl;
    TLSFacts tls;
    tls.server_name = h.authority.value_or("");
    tls.client_cert = ssl.client & 0x02;
    tls.client_cert_in_session = ssl.client & 0x04;
    tls.client_cert_verified = ssl.verify == 0;
    tls.version = ssl.version.value_or("");
    tls.cipher = ssl.cipher.value_or("");
    tls.common_name = ssl.common_name.value_or("");
    std::string again = buildProxyV2(h.endpoints.value(), &tls);
    ProxyParse p = parseText(again);
    check(p.state == State::kDone && p.length == again.size() && p.header.ssl);
    auto kept = [](const std::string& v) -> std::optional<std::string> {
        if (v.empty() || v.size() > kProxyMaxValueSize) return std::nullopt;
        return v;
    };
    bool any_cert = tls.client_cert || tls.client_cert_in_session;
    check(p.header.authority == kept(tls.server_name));
    check(p.header.ssl->client == (0x01 | (tls.client_cert ? 0x02 : 0) | (any_cert ? 0x04 : 0)));
    check((p.header.ssl->verify == 0) == (any_cert && tls.client_cert_verified));
    check(p.header.ssl->version == kept(tls.version));
    check(p.header.ssl->cipher == kept(tls.cipher));
    check(p.header.ssl->common_name == (any_cert ? kept(tls.common_name) : std::nullopt));
    check(!p.header.ssl->sig_alg && !p.header.ssl->key_alg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const std::uint8_t> in(data, size);
    ProxyParse r = parseProxyHeader(in);
    switch (r.state) {
        case State::kNeedMore: check(r.needed > size && r.needed <= kProxyHeaderMaxSize); return 0;
        case State::kInvalid: check(!r.reason.empty()); return 0;
        case State::kDone: break;
    }
    check(r.length <= size);
    const ProxyHeader& h = r.header;
    if (h.version == 1) {
        check(r.length >= 8 && r.length <= kProxyV1MaxSize);
        check(data[r.length - 2] == '\r' && data[r.length - 1] == '\n');
        check(!h.local && !h.authority && !h.ssl);
    } else {
        check(h.version == 2 && r.length >= kProxyV2PrefixSize && r.length <= kProxyHeaderMaxSize);
        check(r.length == kProxyV2PrefixSize + (std::size_t(data[14]) << 8 | data[15]));
        check(!h.local || (!h.endpoints && !h.authority && !h.ssl));
    }
    if (h.endpoints) check(h.endpoints->source.family == h.endpoints->destination.family);
    // The header alone decides the same way, and every shorter peek waits for no more than it.
    check(parseProxyHeader(in.first(r.length)) == r);
    for (std::size_t k = 0; k < r.length; ++k) {
        ProxyParse p = parseProxyHeader(in.first(k));
        check(p.state == State::kNeedMore && p.needed > k && p.needed <= r.length);
    }
    if (h.endpoints) {
        std::string again = h.version == 1 ? buildProxyV1(*h.endpoints) : buildProxyV2(*h.endpoints, nullptr);
        ProxyParse p = parseText(again);
        check(p.state == State::kDone && p.length == again.size());
        check(p.header.endpoints == proxyWireEndpoints(*h.endpoints));
        if (h.version == 2 && h.ssl) checkTlsRebuild(h);
    }
    return 0;
}
