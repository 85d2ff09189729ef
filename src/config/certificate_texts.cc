/*
 * Gathers the certificate and CA texts of a tunnel and turns the dates of the certificates in them
 * into warnings. The gathered entries point into the tunnel, so it must outlive them, and its
 * lists must not change while they are in use.
 */
#include "config/certificate_texts.h"

#include "x509/cert_dates.h"

namespace vextrolan {

namespace {

void addSide(std::vector<CertificateText>& out, const char* side, const OptList<CertKeyPair>& certs,
             const OptList<CertItem>& cas) {
    // An absent list ends the loop at once. The index starts at 0 for each side.
    for (std::size_t j = 0; certs && j < certs->size(); ++j) {
        out.push_back({side, j, &(*certs)[j].CertFile, &(*certs)[j].CertPem});
    }
    if (!cas) return;
    for (const CertItem& c : *cas) out.push_back({side, std::nullopt, &c.CertFile, &c.CertPem});
}

}  // namespace

std::vector<CertificateText> certificateTexts(const Tunnel& tunnel) {
    std::vector<CertificateText> out;
    addSide(out, "listen", tunnel.Listen.Certs, tunnel.Listen.CADatas);
    if (tunnel.Connect.ConnectTLS) addSide(out, "connect", tunnel.Connect.Certs, tunnel.Connect.CADatas);
    return out;
}

std::vector<Message> certificateDateWarnings(const Config& config, std::int64_t now) {
    std::vector<Message> out;
    if (!config.Tunnels) return out;
    for (const Tunnel& t : *config.Tunnels) {
        const std::string name = t.Name();
        for (const CertificateText& text : certificateTexts(t)) {
            // One text may hold several certificates, so it can give several warnings.
            for (const Result<CertificateDates>& dates : caTextDates(*text.pem)) {
                if (!dates) continue;
                if (std::optional<Message> warning = validityWarning(*dates, name, now)) {
                    out.push_back(std::move(*warning));
                }
            }
        }
    }
    return out;
}

}  // namespace vextrolan
