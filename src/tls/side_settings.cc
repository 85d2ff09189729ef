#include "tls/side_settings.h"

#include "common/status.h"
#include "common/text.h"
#include "tls/custom.h"
#include "tls/pinning.h"
#include "x509/ca_pool.h"

namespace vextrolan {

namespace {

// Every certificate of each CA text, in order; a text without any gets its warning and the pool is
// still used.
CAPool caPool(const std::vector<CertItem>& items) {
    CAPool pool;
    for (const CertItem& item : items) {
        std::vector<X509Ptr> certs = parseCACertificates(item.CertPem);
        if (certs.empty()) warn("Falied to load CA certificate file: %s.", {item.CertFile});
        for (X509Ptr& c : certs) pool.push_back(std::move(c));
    }
    return pool;
}

const std::vector<CertItem>& itemsOf(const OptList<CertItem>& list) {
    static const std::vector<CertItem> none;
    return list ? *list : none;
}

}  // namespace

ClientAuthPolicy clientAuthPolicy(const std::string& word) {
    std::string w = lowerUnicode(word);
    if (w == "request") return ClientAuthPolicy::kRequest;
    if (w == "any") return ClientAuthPolicy::kRequireAny;
    if (w == "optional") return ClientAuthPolicy::kVerifyIfGiven;
    if (w == "required") return ClientAuthPolicy::kRequireAndVerify;
    return ClientAuthPolicy::kNoClientCert;
}

TLSSettings listenerSettings(const Tunnel& tunnel) {
    const TCPListen& listen = tunnel.Listen;
    TLSSettings s;
    if (listen.Certs) {
        for (const CertKeyPair& pair : *listen.Certs) {
            Result<KeyPair> decoded = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
            if (!decoded) {
                warnError(decoded.error(), "Failed to load server certificate: %s.",
                           {pair.CertFile});
                continue;
            }
            s.certificates.push_back(std::move(*decoded));
        }
    }
    s.client_auth = clientAuthPolicy(listen.ClientAuth);
    const std::vector<CertItem>& cas = itemsOf(listen.CADatas);
    if (!cas.empty()) s.client_cas = caPool(cas);
    if (listen.ClientVerify == "cert") s.verify_peer = pinningVerifier(cas, kClientPinFailure);
    if (Status err = applyCustom(listen.Custom, s)) {
        abortWithError(*err, kFiles, "Tunnel %s listen settings is invalid.", {tunnel.Name()});
    }
    return s;
}

TLSSettings backendSettings(const Tunnel& tunnel) {
    const TCPConnect& connect = tunnel.Connect;
    TLSSettings s;
    s.server_name = connect.ServerName.empty() ? connect.Addr : connect.ServerName;
    s.skip_verify = connect.ServerVerify == "skip";
    if (connect.Certs) {
        std::int64_t index = 0;
        for (const CertKeyPair& pair : *connect.Certs) {
            Result<KeyPair> decoded = X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
            if (decoded) {
                s.certificates.push_back(std::move(*decoded));
            } else {
                warnError(decoded.error(), "Failed to load client certificate and private key: %s - %d.", {tunnel.Name(), index});
            }
            ++index;
        }
    }
    const std::vector<CertItem>& cas = itemsOf(connect.CADatas);
    if (connect.CACerts && !connect.CACerts->empty() && !s.skip_verify) s.root_cas = caPool(cas);
    if (connect.ServerVerify == "cert") s.verify_peer = pinningVerifier(cas, kServerPinFailure);
    // Known to be valid: the same string passed the check at tunnel start.
    (void)applyCustom(connect.Custom, s);
    return s;
}

}  // namespace vextrolan
