#include "tunnel/connection_watch.h"

#include <chrono>

#include <asio/io_context.hpp>

namespace vextrolan {

namespace {

std::int64_t steadySeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

asio::execution_context::id ConnectionWatch::id;

ConnectionWatch& WatchedConnection::watchOn(const Executor& ex) {
    if (watch_) return *watch_;
    ConnectionWatch& watch = ConnectionWatch::of(ex);
    watch.add(*this);
    return watch;
}

void WatchedConnection::stopWatching() {
    if (watch_) watch_->remove(*this);
}

// Only ever made through use_service on an io_context, so the cast holds.
ConnectionWatch::ConnectionWatch(asio::execution_context& context)
    : asio::execution_context::service(context), timer_(static_cast<asio::io_context&>(context).get_executor()) {}

ConnectionWatch& ConnectionWatch::of(const Executor& ex) { return asio::use_service<ConnectionWatch>(ex.context()); }

void ConnectionWatch::add(WatchedConnection& c) {
    c.watch_ = this;
    c.prev_ = nullptr;
    c.next_ = head_;
    if (head_) head_->prev_ = &c;
    head_ = &c;
    ++size_;
    if (!ticking_) {
        // The clock stood still while nothing was watched.
        now_ = steadySeconds();
        ticking_ = true;
        arm();
    }
}

void ConnectionWatch::remove(WatchedConnection& c) {
    if (c.prev_) {
        c.prev_->next_ = c.next_;
    } else {
        head_ = c.next_;
    }
    if (c.next_) c.next_->prev_ = c.prev_;
    c.watch_ = nullptr;
    c.prev_ = c.next_ = nullptr;
    --size_;
    // The timer runs out its current second and then stops by itself.
}

void ConnectionWatch::arm() {
    // At the start of the next whole second, so that now_ is exact to the second.
    timer_.expires_at(Timer::time_point(std::chrono::seconds(now_ + 1)));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) tick();
    });
}

void ConnectionWatch::tick() {
    now_ = steadySeconds();
    for (WatchedConnection* c = head_; c;) {
        WatchedConnection* next = c->next_;
        if (c->due(now_)) {
            remove(*c);
            // Ending a connection only cancels and closes sockets, whose handlers run later, so the
            // list is not touched from inside.
            c->expire();
        }
        c = next;
    }
    if (head_) {
        arm();
    } else {
        ticking_ = false;
    }
}

void ConnectionWatch::shutdown() {
    // The loop is going away before its connections: their frames are destroyed after this, and
    // must not reach back into the watch.
    for (WatchedConnection* c = head_; c;) {
        WatchedConnection* next = c->next_;
        c->watch_ = nullptr;
        c->prev_ = c->next_ = nullptr;
        c = next;
    }
    head_ = nullptr;
    size_ = 0;
}

}  // namespace vextrolan
