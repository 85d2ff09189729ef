#include "tls/side_settings.h"

#include "common/text.h"
#include "config/ticket_keys.h"
#include "tls/context.h"
#include "tls/custom.h"
#include "tls/pinning.h"
#include "x509/ca_pool.h"

namespace vextrolan {

namespace {

// Every certificate of each CA text, in order; a text without any gets its warning and the pool is
// still used.
CAPool caPool(const std::vector<CertItem>& items, std::vector<Message>& warnings) {
    CAPool pool;
    for (const CertItem& item : items) {
        std::vector<X509Ptr> certs = parseCACertificates(item.CertPem);
        if (certs.empty()) warnings.push_back({"Falied to load CA certificate file: %s.", {item.CertFile}, {}});
        for (X509Ptr& c : certs) pool.push_back(std::move(c));
    }
    return pool;
}

const std::vector<CertItem>& itemsOf(const OptList<CertItem>& list) {
    static const std::vector<CertItem> none;
    return list ? *list : none;
}

// The pair as decoded before the tunnels started (with the pass phrase that may have been asked
// for), or why it did not decode; where nothing decoded it, the pair decoded here.
Result<KeyPair> keyPairOf(const CertKeyPair& pair) {
    if (pair.Decoded) return *pair.Decoded;
    if (pair.DecodeError) return *pair.DecodeError;
    return X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
}

// A pair that decodes but that the library refuses as the side's own is reported like one that
// does not decode.
Result<KeyPair> usablePairOf(const CertKeyPair& pair, TLSContext::Side side) {
    Result<KeyPair> decoded = keyPairOf(pair);
    if (!decoded) return decoded;
    if (Status refused = usableCertificate(*decoded, side)) return *refused;
    return decoded;
}

// The policy word (already trimmed) to its policy. The start refuses words it does not know, so
// only "none", "no" and the empty word ask for no certificate here.
ClientAuthPolicy clientAuthPolicy(const std::string& word) {
    std::string w = lowerUnicode(word);
    if (w == "request") return ClientAuthPolicy::kRequest;
    if (w == "any") return ClientAuthPolicy::kRequireAny;
    if (w == "optional") return ClientAuthPolicy::kVerifyIfGiven;
    if (w == "required") return ClientAuthPolicy::kRequireAndVerify;
    return ClientAuthPolicy::kNoClientCert;
}

}  // namespace

SideSettings listenerSettings(const Tunnel& tunnel) {
    const TCPListen& listen = tunnel.Listen;
    SideSettings out;
    TLSSettings& s = out.settings;
    if (listen.Certs) {
        for (const CertKeyPair& pair : *listen.Certs) {
            Result<KeyPair> decoded = usablePairOf(pair, TLSContext::Side::kListener);
            if (!decoded) {
                out.warnings.push_back({"Failed to load server certificate: %s.", {pair.CertFile}, decoded.error()});
                continue;
            }
            s.certificates.push_back(std::move(*decoded));
        }
    }
    s.client_auth = clientAuthPolicy(listen.ClientAuth);
    const std::vector<CertItem>& cas = itemsOf(listen.CADatas);
    if (!cas.empty()) s.client_cas = caPool(cas, out.warnings);
    if (listen.ClientVerify == "cert") s.verify_peer = pinningVerifier(cas, kClientPinFailure);
    out.invalid_custom = applyCustom(listen.Custom, s);
    if (listen.TicketKeyData) {
        Result<std::string> records = decodeTicketKeys(*listen.TicketKeyData);
        if (records) {
            s.ticket_keys = std::make_shared<const TicketKeySet>(std::move(*records));
        } else {
            out.invalid_ticket_keys = records.error();
        }
    }
    return out;
}

SideSettings backendSettings(const Tunnel& tunnel) {
    const TCPConnect& connect = tunnel.Connect;
    SideSettings out;
    TLSSettings& s = out.settings;
    out.invalid_custom = applyCustom(connect.Custom, s);
    if (out.invalid_custom) return out;
    s.server_name = connect.ServerName.empty() ? connect.Addr : connect.ServerName;
    s.skip_verify = connect.ServerVerify == "skip";
    if (connect.Certs) {
        std::int64_t index = 0;
        for (const CertKeyPair& pair : *connect.Certs) {
            Result<KeyPair> decoded = usablePairOf(pair, TLSContext::Side::kDial);
            if (decoded) {
                s.certificates.push_back(std::move(*decoded));
            } else {
                out.warnings.push_back({"Failed to load client certificate and private key: %s - %d.",
                                        {tunnel.Name(), index},
                                        decoded.error()});
            }
            ++index;
        }
    }
    const std::vector<CertItem>& cas = itemsOf(connect.CADatas);
    if (connect.CACerts && !connect.CACerts->empty() && !s.skip_verify) s.root_cas = caPool(cas, out.warnings);
    if (connect.ServerVerify == "cert") s.verify_peer = pinningVerifier(cas, kServerPinFailure);
    return out;
}

}  // namespace vextrolan
