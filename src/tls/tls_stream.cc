#include "tls/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "tls/context_parts.h"
#include "x509/cert_facts.h"

namespace vextrolan {

namespace {

using namespace asio::experimental::awaitable_operators;

// What OpenSSL asks for after a call that did not complete: wait for the socket, end of stream,
// or a failure.
enum class Next { kWaitRead, kWaitWrite, kEof, kFailed };

Next classify(SSL* ssl, int ret) {
    switch (SSL_get_error(ssl, ret)) {
        case SSL_ERROR_WANT_READ: return Next::kWaitRead;
        case SSL_ERROR_WANT_WRITE: return Next::kWaitWrite;
        case SSL_ERROR_ZERO_RETURN: return Next::kEof;
        default: return Next::kFailed;
    }
}

Task<asio::error_code> waitFor(Socket& socket, Next next) {
    auto [ec] =
        co_await socket.async_wait(next == Next::kWaitRead ? tcp::socket::wait_read : tcp::socket::wait_write, kTuple);
    if (!ec && !socket.is_open()) ec = asio::error::operation_aborted;
    co_return ec;
}

// Runs a client or server handshake on a connected socket, which must stay open while it runs;
// closing it ends the handshake with an error. On failure, why (when given) is set to the reason,
// or left empty when a cancel on an open socket ended it.
Task<Status> runHandshake(SSL* ssl, Socket& socket, std::optional<HandshakeFailure>* why = nullptr) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    if (ec || !attachSocket(ssl, socket.native_handle())) {
        co_return withKind(openSslError("tls: attaching the socket"), ErrorKind::kTlsHandshake);
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int ret = SSL_do_handshake(ssl);
        if (ret == 1) co_return std::nullopt;
        int err = SSL_get_error(ssl, ret);
        Next next = classify(ssl, ret);
        if (next != Next::kWaitRead && next != Next::kWaitWrite) {
            if (why) *why = handshakeFailureOf(ssl);
            co_return handshakeError(ssl, err);
        }
        asio::error_code wec = co_await waitFor(socket, next);
        if (wec) {
            // Closed under the handshake by this side: its time-out, or the close of the connection.
            if (why && !socket.is_open()) *why = HandshakeFailure::kTimeout;
            co_return Error("tls: handshake: " + wec.message(), ErrorKind::kTlsHandshake);
        }
    }
}

// Tells the dial's observer, if it has one, which certificate the backend presented.
void reportBackendCertificate(SSL* ssl, const TLSContext& context) {
    const HandshakeObserver* observer = context.observer();
    if (!observer) return;
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return;
    ErrorQueueGuard clear_queue;
    if (Result<std::int64_t> not_after = notAfterOf(cert))
        observer->backendCertificate(PresentedCertificate(cert, *not_after));
}

// Tells the listener's observer, if it has one, how the handshake went.
void reportHandshake(SSL* ssl, std::optional<HandshakeFailure> failed, std::chrono::steady_clock::time_point started) {
    const PeerState* state = peerState(ssl);
    const HandshakeObserver* observer = state ? state->context->observer() : nullptr;
    if (!observer) return;
    if (!failed) {
        if (SSL_is_init_finished(ssl)) observer->handshakeDone(std::chrono::steady_clock::now() - started);
        return;
    }
    observer->handshakeFailed(*failed);
}

// What a failed handshake still tells of the client: the name it indicated (kept once its hello was
// read) and the subject of the certificate it sent, whether our checks refused it or something after
// them failed. Read only after the failure, so a handshake that succeeds pays nothing for it.
TLSFacts failedClientFacts(SSL* ssl) {
    TLSFacts f;
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) f.server_name = sni;
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (const PeerState* state = peerState(ssl); !cert && state) cert = state->refused_cert.get();
    if (cert) f.common_name = subjectCommonName(cert);
    ERR_clear_error();
    return f;
}

TLSFacts clientFacts(SSL* ssl, const TLSSettings& settings) {
    TLSFacts f;
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) f.server_name = sni;
    f.version = SSL_get_version(ssl);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) f.cipher = SSL_CIPHER_get_name(c);
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return f;
    // A resumed session carries the certificate of the handshake that made it.
    (SSL_session_reused(ssl) ? f.client_cert_in_session : f.client_cert) = true;
    const bool policy_verifies = settings.client_auth == ClientAuthPolicy::kVerifyIfGiven ||
                                 settings.client_auth == ClientAuthPolicy::kRequireAndVerify;
    f.client_cert_verified = policy_verifies && SSL_get_verify_result(ssl) == X509_V_OK;
    f.common_name = subjectCommonName(cert);
    ERR_clear_error();
    return f;
}

}  // namespace

TLSStream::TLSStream(Socket socket, SslPtr ssl, bool record_sizing_disabled)
    : socket_(std::move(socket)), ssl_(std::move(ssl)), record_sizing_disabled_(record_sizing_disabled) {}

Task<asio::error_code> TLSStream::waitReadable() {
    if (closed_) co_return asio::error::operation_aborted;
    // Records already received but not yet read need no wait.
    if (SSL_has_pending(ssl_.get())) co_return asio::error_code();
    // Waited for here rather than through waitFor: an idle connection sits in this wait, and one
    // coroutine frame fewer is memory saved on every one of them.
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (!ec && !socket_.is_open()) ec = asio::error::operation_aborted;
    co_return ec;
}

Task<std::tuple<asio::error_code, std::size_t>> TLSStream::readSome(asio::mutable_buffer buf) {
    for (;;) {
        if (closed_) co_return std::tuple{asio::error_code(asio::error::operation_aborted), std::size_t{0}};
        ERR_clear_error();
        std::size_t n = 0;
        int ret = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
        if (ret == 1) {
            // A full record means bulk data: take what else has arrived, so the other side gets
            // fewer, larger writes. Small reads (requests, responses) return at once.
            auto* p = static_cast<unsigned char*>(buf.data());
            while (n >= kFullRecord && n < buf.size()) {
                std::size_t more = 0;
                if (SSL_read_ex(ssl_.get(), p + n, buf.size() - n, &more) != 1) {
                    ERR_clear_error();
                    break;
                }
                n += more;
            }
            co_return std::tuple{asio::error_code(), n};
        }
        Next next = classify(ssl_.get(), ret);
        if (next == Next::kEof) co_return std::tuple{asio::error_code(asio::error::eof), std::size_t{0}};
        if (next == Next::kFailed) {
            ERR_clear_error();
            co_return std::tuple{asio::error_code(asio::error::connection_reset), std::size_t{0}};
        }
        asio::error_code wec = co_await waitFor(socket_, next);
        if (wec) co_return std::tuple{wec, std::size_t{0}};
    }
}

std::size_t TLSStream::writeRoom() {
    std::size_t room = Stream::writeRoom();
    return room == SIZE_MAX ? room : room - room / 256;
}

std::size_t TLSStream::recordLimit() {
    if (record_sizing_disabled_) return SIZE_MAX;
    // Quiet means nothing written for a while; a write held up by a slow reader is not quiet.
    if (std::chrono::steady_clock::now() - last_write_ > kIdleRestart) sent_ = 0;
    return sent_ < kSmallPhaseBytes ? kSmallRecord : kFullRecord;
}

namespace {

// While it lives, the records OpenSSL writes collect in a buffer in front of the socket, so a
// write of many records leaves in a few large send calls instead of one per record. flush() must
// succeed before the bytes count as written; whatever is still held when it ends is dropped.
class WriteCoalescer {
public:
    WriteCoalescer(SSL* ssl, std::size_t bytes) : ssl_(ssl) {
        BIO* socket_bio = SSL_get_wbio(ssl);
        BIO* buffer = BIO_new(BIO_f_buffer());
        if (!buffer || BIO_set_write_buffer_size(buffer, static_cast<long>(bytes)) != 1 || !BIO_up_ref(socket_bio)) {
            BIO_free(buffer);
            ERR_clear_error();
            return;  // records then go to the socket one by one
        }
        socket_bio_ = socket_bio;
        buffer_ = BIO_push(buffer, socket_bio);
        SSL_set0_wbio(ssl, buffer_);  // the chain now holds the socket's write reference
    }
    ~WriteCoalescer() {
        if (!buffer_) return;
        // Back to the bare socket; freeing the chain drops its reference to the socket.
        BIO_up_ref(socket_bio_);
        SSL_set0_wbio(ssl_, socket_bio_);
    }
    WriteCoalescer(const WriteCoalescer&) = delete;
    WriteCoalescer& operator=(const WriteCoalescer&) = delete;

    // Sends what is held, waiting for the socket as needed.
    Task<asio::error_code> flush(Socket& socket) {
        while (buffer_) {
            ERR_clear_error();
            if (BIO_flush(buffer_) > 0) break;
            if (!BIO_should_retry(buffer_)) {
                ERR_clear_error();
                co_return asio::error::connection_reset;
            }
            asio::error_code ec = co_await waitFor(socket, Next::kWaitWrite);
            if (ec) co_return ec;
        }
        co_return asio::error_code();
    }

private:
    SSL* ssl_;
    BIO* socket_bio_ = nullptr;
    BIO* buffer_ = nullptr;
};

// Room for the records of one coalesced write: each record adds at most a header, padding and
// tag to its payload, and the smallest records are about 1,360 bytes. Beyond four full records per
// send nothing more is saved, and the buffer is held while a slow peer keeps the write waiting.
constexpr std::size_t kCoalescedPayload = 4 * kFullRecord;
std::size_t coalescedBytes(std::size_t payload) {
    payload = std::min(payload, kCoalescedPayload);
    return payload + payload / 16 + 1024;
}

}  // namespace

Task<asio::error_code> TLSStream::writeAll(asio::const_buffer buf) {
    if (closed_) co_return asio::error::operation_aborted;
    writing_ = true;
    // A single record gains nothing from a buffer; more than one leave together.
    std::optional<WriteCoalescer> coalescer;
    if (buf.size() > std::min(recordLimit(), kFullRecord)) {
        coalescer.emplace(ssl_.get(), coalescedBytes(buf.size()));
    }
    const char* p = static_cast<const char*>(buf.data());
    std::size_t left = buf.size();
    asio::error_code result;
    std::size_t chunk = 0;  // the bytes of the write in progress; 0 before each new one
    while (left > 0) {
        if (closed_) {
            result = asio::error::operation_aborted;
            break;
        }
        // A write that had to wait is retried with the same bytes, as OpenSSL requires, even if
        // the record size rule would now pick another size.
        if (chunk == 0) chunk = std::min(left, recordLimit());
        ERR_clear_error();
        std::size_t n = 0;
        int ret = SSL_write_ex(ssl_.get(), p, chunk, &n);
        if (ret == 1) {
            p += n;
            left -= n;
            sent_ += n;
            chunk = 0;
            if (!record_sizing_disabled_) last_write_ = std::chrono::steady_clock::now();
            continue;
        }
        Next next = classify(ssl_.get(), ret);
        if (next != Next::kWaitRead && next != Next::kWaitWrite) {
            ERR_clear_error();
            result = asio::error::connection_reset;
            write_broken_ = true;
            break;
        }
        asio::error_code wec = co_await waitFor(socket_, next);
        if (wec) {
            result = wec;
            write_broken_ = true;
            break;
        }
    }
    if (!result && coalescer) {
        result = co_await coalescer->flush(socket_);
        if (result) write_broken_ = true;
    }
    coalescer.reset();
    writing_ = false;
    co_return result;
}

void TLSStream::cancel() {
    asio::error_code ignored;
    socket_.cancel(ignored);
}

Task<> TLSStream::close() {
    if (closed_) co_return;
    closed_ = true;
    // A close-notify in the middle of another record would corrupt the stream, so it is sent only
    // when no write is in progress; it is not waited for from the peer.
    if (!writing_ && !write_broken_ && socket_.is_open()) {
        Timer limit(socket_.get_executor());
        limit.expires_after(kCloseNotifyLimit);
        for (;;) {
            ERR_clear_error();
            int ret = SSL_shutdown(ssl_.get());
            if (ret >= 0 || classify(ssl_.get(), ret) != Next::kWaitWrite) break;
            // Whichever ends first cancels the other.
            auto done = co_await (socket_.async_wait(tcp::socket::wait_write, kTuple) || limit.async_wait(kTuple));
            if (done.index() == 1 || std::get<0>(std::get<0>(done))) break;
        }
        ERR_clear_error();
    }
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

Task<Result<StreamPtr>> acceptTLSStream(Socket& socket, const std::shared_ptr<const TLSContext>& context,
                                        TLSFacts* facts) {
    Result<SslPtr> ssl = newListenerSSL(context);
    if (!ssl) co_return withKind(ssl.error(), ErrorKind::kTlsSetup);
    const auto started = std::chrono::steady_clock::now();
    std::optional<HandshakeFailure> why;
    Status err = co_await runHandshake(ssl->get(), socket, &why);
    reportHandshake(ssl->get(), err ? why : std::optional<HandshakeFailure>(), started);
    if (err) {
        if (facts) *facts = failedClientFacts(ssl->get());
        co_return *err;
    }
    if (facts) *facts = clientFacts(ssl->get(), context->settings());
    co_return StreamPtr(std::make_shared<TLSStream>(std::move(socket), std::move(*ssl),
                                                    context->settings().dynamic_record_sizing_disabled));
}

Task<Result<StreamPtr>> connectTLSStream(Socket& socket, const BackendProfile& profile) {
    if (!profile.context) co_return profile.context_error;
    const std::shared_ptr<const TLSContext>& context = profile.context;
    Result<SslPtr> ssl = newDialSSL(context);
    if (!ssl) co_return withKind(ssl.error(), ErrorKind::kTlsSetup);
    Status err = co_await runHandshake(ssl->get(), socket);
    if (err) co_return *err;
    reportBackendCertificate(ssl->get(), *context);
    co_return StreamPtr(std::make_shared<TLSStream>(std::move(socket), std::move(*ssl),
                                                    context->settings().dynamic_record_sizing_disabled));
}

std::string PresentedCertificate::subject() const { return subjectOf(cert_); }

}  // namespace vextrolan
