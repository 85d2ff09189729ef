// What a listener's handshake showed of its client, in one record: filled once by the TLS layer
// after the handshake, then read as it is by the backend's PROXY header, the connection log and
// whoever else reports on the connection. Plain data, so the layers below TLS can read it too.
#pragma once

#include <string>

namespace vextrolan {

struct TLSFacts {
    std::string server_name;   // the SNI the client sent; empty: none
    bool client_cert = false;  // the client presented a certificate on this connection
    // A resumed session carries a certificate the client presented on an earlier connection.
    bool client_cert_in_session = false;
    // The listener's policy verified the certificate (of either kind above), and it passed.
    bool client_cert_verified = false;
    std::string version;      // e.g. "TLSv1.3"; empty: not known (a failed handshake)
    std::string cipher;       // the library's name of the suite; empty: not known
    std::string common_name;  // the client certificate's subject CN; empty: none
};

}  // namespace vextrolan
