// Time limits of connections (the client's handshake, a relay's silence), checked by one timer per
// event loop instead of a timer per connection: each loop keeps a coarse clock of whole seconds,
// ticked by that timer while anything is watched, and the list of its connections under a limit.
// A relay then stamps its activity with a plain store of that clock, and no timer is re-armed per
// read. Everything here belongs to one event loop's thread, so nothing is locked.
#pragma once

#include <cstdint>

#include <asio/execution_context.hpp>

#include "net/stream.h"

namespace vextrolan {

class ConnectionWatch;

// A connection under a time limit, linked into its loop's list (intrusive: no allocation) from
// watchOn until it is destroyed, stops being watched, or expires.
class WatchedConnection {
public:
    WatchedConnection() = default;
    WatchedConnection(const WatchedConnection&) = delete;
    WatchedConnection& operator=(const WatchedConnection&) = delete;

    // Joins the list of the executor's loop, and returns that loop's watch.
    ConnectionWatch& watchOn(const Executor& ex);
    void stopWatching();
    bool watched() const { return watch_ != nullptr; }

    // Whether the limit has passed at `now` (the loop's seconds).
    virtual bool due(std::int64_t now) const = 0;
    // Ends the connection; called once, after it has left the list, from the loop's thread.
    virtual void expire() = 0;

protected:
    ~WatchedConnection() { stopWatching(); }

private:
    friend class ConnectionWatch;
    ConnectionWatch* watch_ = nullptr;
    WatchedConnection* prev_ = nullptr;
    WatchedConnection* next_ = nullptr;
};

// One per io_context, made on first use.
class ConnectionWatch final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ConnectionWatch(asio::execution_context& context);
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // The watch of the executor's loop.
    static ConnectionWatch& of(const Executor& ex);

    // Whole seconds of the steady clock as of the last tick; exact to the second while anything is
    // watched (the clock is read afresh when watching starts). A limit of n seconds from now is
    // due at now() + n + 1, which is never early and at most a second late.
    std::int64_t now() const { return now_; }
    // The same clock, for stamping from code that keeps a pointer to it.
    const std::int64_t* clock() const { return &now_; }
    // The number of connections watched (for tests).
    std::size_t size() const { return size_; }

private:
    friend class WatchedConnection;
    void add(WatchedConnection& c);
    void remove(WatchedConnection& c);
    void arm();
    void tick();
    void shutdown() override;

    Timer timer_;
    WatchedConnection* head_ = nullptr;
    std::size_t size_ = 0;
    std::int64_t now_ = 0;
    bool ticking_ = false;
};

}  // namespace vextrolan
