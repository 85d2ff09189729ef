// Time limits of connections (the client's handshake, a relay's silence), checked by one timer per
// event loop instead of a timer per connection: each loop keeps a coarse clock of whole seconds,
// ticked by that timer while anything is watched, and the list of its connections under a limit.
// A relay then stamps its activity with a plain store of that clock, and no timer is re-armed per
// read. Everything here belongs to one event loop's thread, so nothing is locked.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/basic_waitable_timer.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

#include "net/stream.h"

namespace vextrolan {

// Clock is the steady clock; a test gives one it moves by hand (with asio::wait_traits for it).
template <typename Clock>
class BasicConnectionWatch;

// A connection under a time limit, linked into its loop's list (intrusive: no allocation) from
// watchOn until it is destroyed, stops being watched, or expires.
template <typename Clock = std::chrono::steady_clock>
class BasicWatchedConnection {
public:
    BasicWatchedConnection() = default;
    BasicWatchedConnection(const BasicWatchedConnection&) = delete;
    BasicWatchedConnection& operator=(const BasicWatchedConnection&) = delete;

    // Joins the list of the executor's loop, and returns that loop's watch.
    BasicConnectionWatch<Clock>& watchOn(const Executor& ex);
    void stopWatching();
    bool watched() const { return watch_ != nullptr; }

    // Whether the limit has passed at `now` (the loop's seconds).
    virtual bool due(std::int64_t now) const = 0;
    // Ends the connection; called once, after it has left the list, from the loop's thread.
    virtual void expire() = 0;

protected:
    ~BasicWatchedConnection() { stopWatching(); }

private:
    friend class BasicConnectionWatch<Clock>;
    BasicConnectionWatch<Clock>* watch_ = nullptr;
    BasicWatchedConnection* prev_ = nullptr;
    BasicWatchedConnection* next_ = nullptr;
};

// One per io_context, made on first use.
template <typename Clock = std::chrono::steady_clock>
class BasicConnectionWatch final : public asio::execution_context::service {
public:
    using Connection = BasicWatchedConnection<Clock>;
    static inline asio::execution_context::id id;

    // Only ever made through use_service on an io_context, so the cast holds.
    explicit BasicConnectionWatch(asio::execution_context& context)
        : asio::execution_context::service(context), timer_(static_cast<asio::io_context&>(context).get_executor()) {}
    BasicConnectionWatch(const BasicConnectionWatch&) = delete;
    BasicConnectionWatch& operator=(const BasicConnectionWatch&) = delete;

    // The watch of the executor's loop.
    static BasicConnectionWatch& of(const Executor& ex) {
        return asio::use_service<BasicConnectionWatch>(ex.context());
    }

    // Whole seconds of the clock as of the last tick; exact to the second while anything is
    // watched (the clock is read afresh when watching starts). A limit of n seconds from now is
    // due at now() + n + 1, which is never early and at most a second late.
    std::int64_t now() const { return now_; }
    // The same clock, for stamping from code that keeps a pointer to it.
    const std::int64_t* clock() const { return &now_; }
    // The number of connections watched (for tests).
    std::size_t size() const { return size_; }

private:
    friend class BasicWatchedConnection<Clock>;
    using ClockTimer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

    static std::int64_t clockSeconds() {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    }
    void add(Connection& c);
    void remove(Connection& c);
    void arm();
    void tick();
    void shutdown() override;

    ClockTimer timer_;
    Connection* head_ = nullptr;
    std::size_t size_ = 0;
    std::int64_t now_ = 0;
    bool ticking_ = false;
};

using WatchedConnection = BasicWatchedConnection<>;
using ConnectionWatch = BasicConnectionWatch<>;

template <typename Clock>
BasicConnectionWatch<Clock>& BasicWatchedConnection<Clock>::watchOn(const Executor& ex) {
    if (watch_) return *watch_;
    BasicConnectionWatch<Clock>& watch = BasicConnectionWatch<Clock>::of(ex);
    watch.add(*this);
    return watch;
}

template <typename Clock>
void BasicWatchedConnection<Clock>::stopWatching() {
    if (watch_) watch_->remove(*this);
}

template <typename Clock>
void BasicConnectionWatch<Clock>::add(Connection& c) {
    c.watch_ = this;
    c.prev_ = nullptr;
    c.next_ = head_;
    if (head_) head_->prev_ = &c;
    head_ = &c;
    ++size_;
    if (!ticking_) {
        // The clock stood still while nothing was watched.
        now_ = clockSeconds();
        ticking_ = true;
        arm();
    }
}

template <typename Clock>
void BasicConnectionWatch<Clock>::remove(Connection& c) {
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

template <typename Clock>
void BasicConnectionWatch<Clock>::arm() {
    // At the start of the next whole second, so that now_ is exact to the second.
    timer_.expires_at(typename Clock::time_point(std::chrono::seconds(now_ + 1)));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) tick();
    });
}

template <typename Clock>
void BasicConnectionWatch<Clock>::tick() {
    now_ = clockSeconds();
    for (Connection* c = head_; c;) {
        Connection* next = c->next_;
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

template <typename Clock>
void BasicConnectionWatch<Clock>::shutdown() {
    // The loop is going away before its connections: their frames are destroyed after this, and
    // must not reach back into the watch.
    for (Connection* c = head_; c;) {
        Connection* next = c->next_;
        c->watch_ = nullptr;
        c->prev_ = c->next_ = nullptr;
        c = next;
    }
    head_ = nullptr;
    size_ = 0;
}

// Made once, in connection_watch.cc, for the daemon's clock.
extern template class BasicWatchedConnection<std::chrono::steady_clock>;
extern template class BasicConnectionWatch<std::chrono::steady_clock>;

}  // namespace vextrolan
