/*
 * Keeps sessions older than TLS 1.3 in a map that OpenSSL's session callbacks fill, search and
 * prune. The callbacks are static, so attach leaves the store's pointer in the context and storeOf
 * reads it back. They touch the map and the order only under lock_, since several threads may
 * share the store.
 */
#include "tls/session_store.h"

namespace vextrolan {

namespace {

std::string idOf(const SSL_SESSION* session) {
    unsigned int len = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &len);
    return std::string(reinterpret_cast<const char*>(id), len);
}

SessionStore* storeOf(SSL_CTX* ctx) { return static_cast<SessionStore*>(SSL_CTX_get_app_data(ctx)); }

}  // namespace

SessionStore::~SessionStore() {
    for (auto& [id, session] : by_id_) SSL_SESSION_free(session);
}

void SessionStore::attach(SSL_CTX* ctx) {
    // A bare pointer, so the store must outlive the context's use of it.
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, added);
    SSL_CTX_sess_set_get_cb(ctx, lookup);
    SSL_CTX_sess_set_remove_cb(ctx, removed);
}

int SessionStore::added(SSL* ssl, SSL_SESSION* session) {
    // The library announces TLS 1.3 sessions too, but their tickets carry them.
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) return 0;
    SessionStore* store = storeOf(SSL_get_SSL_CTX(ssl));
    std::string id = idOf(session);
    // Returning 0 tells the library that no reference was kept, so it releases its own.
    if (!store || id.empty()) return 0;
    std::lock_guard<std::mutex> hold(store->lock_);
    auto [at, fresh] = store->by_id_.try_emplace(id, session);
    if (!fresh) {
        // The same ID again: the old session's reference is dropped and the new one takes over,
        // keeping the ID's place in order_.
        SSL_SESSION_free(at->second);
        at->second = session;
        return 1;
    }
    store->order_.push_back(std::move(id));
    // One session over kCapacity drops the oldest. If the front name was already removed, only the
    // name goes and the loop tries the next.
    while (store->by_id_.size() > kCapacity && !store->order_.empty()) {
        auto old = store->by_id_.find(store->order_.front());
        if (old != store->by_id_.end()) {
            SSL_SESSION_free(old->second);
            store->by_id_.erase(old);
        }
        store->order_.pop_front();
    }
    // IDs of removed sessions would otherwise pile up in the order.
    if (store->order_.size() > 2 * kCapacity) {
        std::deque<std::string> kept;
        for (std::string& o : store->order_) {
            if (store->by_id_.count(o)) kept.push_back(std::move(o));
        }
        store->order_.swap(kept);
    }
    return 1;  // the reference is ours
}

SSL_SESSION* SessionStore::lookup(SSL* ssl, const unsigned char* id, int len, int* copy) {
    *copy = 0;  // the reference returned is the library's, taken while the store could not drop it
    SessionStore* store = storeOf(SSL_get_SSL_CTX(ssl));
    // A null return means no resumption from here, and the handshake goes on in full.
    if (!store || len <= 0) return nullptr;
    std::lock_guard<std::mutex> hold(store->lock_);
    auto at = store->by_id_.find(std::string(reinterpret_cast<const char*>(id), static_cast<std::size_t>(len)));
    if (at == store->by_id_.end()) return nullptr;
    SSL_SESSION_up_ref(at->second);
    return at->second;
}

void SessionStore::removed(SSL_CTX* ctx, SSL_SESSION* session) {
    SessionStore* store = storeOf(ctx);
    if (!store) return;
    std::lock_guard<std::mutex> hold(store->lock_);
    auto at = store->by_id_.find(idOf(session));
    // The pointers are compared because added may have put a newer session under this ID, which
    // must stay.
    if (at == store->by_id_.end() || at->second != session) return;
    SSL_SESSION_free(at->second);
    // The ID stays in order_, since finding it there would take a linear search under the lock.
    store->by_id_.erase(at);
}

}  // namespace vextrolan
