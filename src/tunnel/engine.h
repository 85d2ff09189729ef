// The threads the tunnels run on: io_contexts (see defaultContextCount), each run by one thread. A connection
// lives on one context for its whole life (handler, dial and both copiers), so the relay needs no
// locks; the per-context pools below are therefore only ever touched by their own thread.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace vextrolan {

class ContextPool {
public:
    explicit ContextPool(std::size_t count);
    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;

    // Starts one thread per context; they run until the process ends.
    void start();
    std::size_t size() const { return contexts_.size(); }
    asio::io_context& at(std::size_t i) { return *contexts_[i % contexts_.size()]; }

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
};

// Without a "threads" setting: one context per core when the process may run on only some of the
// machine's cores (they were set aside for it), else one per two cores, and at least two where
// there are two.
std::size_t defaultContextCount();

// Raises the soft limit of open descriptors to the hard limit, so that tens of thousands of
// connections need no tuning; failures leave the limit as it was.
void raiseDescriptorLimit();

}  // namespace vextrolan
