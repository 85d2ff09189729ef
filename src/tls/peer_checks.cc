// Whether the peer is accepted: the chain verification the side's policy asks for, the pinning
// on top of it, and the reason a handshake failed.
#include <openssl/err.h>

#include <string>
#include <vector>

#include "tls/context_parts.h"

namespace vextrolan {

namespace {

// With a null buffer pointer, i2d_X509 allocates the output itself, so it must be released with
// OPENSSL_free after the copy. A failed encoding yields an empty string.
std::string toDer(X509* cert) {
    unsigned char* buf = nullptr;
    int len = i2d_X509(cert, &buf);
    if (len <= 0) return {};
    std::string der(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
    OPENSSL_free(buf);
    return der;
}

// On a listener, the policies other than these two skip the chain check, yet verifyPeer still runs
// the pinning on whatever was presented.
bool verifiesChain(const PeerState& state) {
    const TLSSettings& s = state.settings();
    if (state.context->side() == TLSContext::Side::kDial) return !s.skip_verify;
    return s.client_auth == ClientAuthPolicy::kVerifyIfGiven || s.client_auth == ClientAuthPolicy::kRequireAndVerify;
}

}  // namespace

// Returns 1 to accept and 0 to refuse. Chain verification comes first because the verifier needs
// its result; when the policy skips it, the verifier gets an empty list of chains.
int verifyPeer(X509_STORE_CTX* store_ctx, void*) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    PeerState* state = ssl ? peerState(ssl) : nullptr;
    // Without its PeerState the policy is unknown, so the peer is refused.
    if (!state) return 0;
    std::vector<std::vector<std::string>> chains;
    if (verifiesChain(*state)) {
        if (X509_verify_cert(store_ctx) <= 0) {
            // The verification error stays in store_ctx, from where it becomes the SSL's verify
            // result that the functions below read.
            state->refused_cert = shareX509(X509_STORE_CTX_get0_cert(store_ctx));
            return 0;
        }
        std::vector<std::string> chain;
        STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(store_ctx);
        for (int i = 0; i < sk_X509_num(verified); ++i) chain.push_back(toDer(sk_X509_value(verified, i)));
        chains.push_back(std::move(chain));
    }
    const PeerVerifier& verifier = state->settings().verify_peer;
    if (!verifier) return 1;
    // As sent, the peer's own certificate first, on both sides.
    std::vector<std::string> presented;
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
    for (int i = 0; i < sk_X509_num(sent); ++i) presented.push_back(toDer(sk_X509_value(sent, i)));
    if (Status err = verifier(presented, chains)) {
        // A non-empty text here is what marks the failure as pinning for handshakeFailureOf and
        // handshakeError.
        state->failure = err->text;
        state->refused_cert = shareX509(X509_STORE_CTX_get0_cert(store_ctx));
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REJECTED);  // sent as bad_certificate
        return 0;
    }
    return 1;
}

// The pinning test must come first: a pinning refusal also sets a verify error and would otherwise
// count as kVerify. The error queue is only peeked at, so handshakeError can still read it
// afterwards. kTimeout is never returned, so a caller has to recognise its own time-out.
HandshakeFailure handshakeFailureOf(SSL* ssl) {
    if (PeerState* state = peerState(ssl); state && !state->failure.empty()) return HandshakeFailure::kPin;
    if (SSL_get_verify_result(ssl) != X509_V_OK) return HandshakeFailure::kVerify;
    unsigned long e = ERR_peek_error();
    if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) {
        // A required certificate that never came is the client failing verification, not the protocol.
        if (ERR_GET_REASON(e) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return HandshakeFailure::kVerify;
        return HandshakeFailure::kProtocol;
    }
    return HandshakeFailure::kOther;
}

// Goes from the most specific cause to the least: our own rejection text, the verify result, the
// library's queued error, the system error, and last a closed connection.
Error handshakeError(SSL* ssl, int ssl_error) {
    ErrorQueueGuard clear_queue;
    if (PeerState* state = peerState(ssl); state && !state->failure.empty()) {
        return Error(state->failure, ErrorKind::kPinning);
    }
    long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
        return Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(result),
                     ErrorKind::kCertificateVerification);
    }
    if (unsigned long e = ERR_peek_error()) {
        const char* reason = ERR_reason_error_string(e);
        return Error(std::string("tls: ") + (reason ? reason : "handshake failure"), ErrorKind::kTlsHandshake);
    }
    // errno is consulted only for SSL_ERROR_SYSCALL, since for other results it may be left over
    // from an unrelated call.
    if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) {
        return withKind(systemError("tls: handshake"), ErrorKind::kTlsHandshake);
    }
    return Error("tls: handshake failure: connection closed by the peer", ErrorKind::kTlsHandshake);
}

}  // namespace vextrolan
