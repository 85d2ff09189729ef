// The sessions of a listener's TLS 1.2 connections by ID, shared by the listener's contexts on all
// threads, so that a client resuming by session ID finds its session whichever thread serves it.
// TLS 1.3 sessions travel in tickets and are not kept.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vextrolan {

class SessionStore {
public:
    // As many sessions as the library's own cache keeps by default; the oldest go first.
    static constexpr std::size_t kCapacity = SSL_SESSION_CACHE_MAX_SIZE_DEFAULT;

    SessionStore() = default;
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;
    ~SessionStore();

    // Makes ctx keep its server sessions here and look them up here, and nowhere else.
    void attach(SSL_CTX* ctx);

private:
    static int added(SSL* ssl, SSL_SESSION* session);
    static SSL_SESSION* lookup(SSL* ssl, const unsigned char* id, int len, int* copy);
    static void removed(SSL_CTX* ctx, SSL_SESSION* session);

    std::mutex lock_;
    std::unordered_map<std::string, SSL_SESSION*> by_id_;  // one reference each
    std::deque<std::string> order_;                        // IDs, oldest first; may name removed ones
};

}  // namespace vextrolan
