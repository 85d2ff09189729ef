#include "tunnel/engine.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace vextrolan {

ContextPool::ContextPool(std::size_t count) {
    if (count == 0) count = 1;
    for (std::size_t i = 0; i < count; ++i) {
        // One thread per context.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
}

void ContextPool::start() {
    for (auto& ctx : contexts_) {
        threads_.emplace_back([c = ctx.get()] {
            // Named for top -H and the like (and for telling them from threads a library adds).
            pthread_setname_np(pthread_self(), "vextrolan-io");
            c->run();
        });
    }
}

std::size_t defaultContextCount() {
    // The cores this process may run on (taskset, a container's cpuset), not all the machine has.
    std::size_t allowed = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        allowed = static_cast<std::size_t>(CPU_COUNT(&set));
    }
    if (allowed == 0) return 1;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // Cores set aside for the daemon get a thread each. On cores it shares with its clients and
    // backends, half as many threads serve the same load with fewer sleeps and wake-ups: each
    // thread then finds several connections' events per wake-up instead of one.
    if (online > 0 && allowed < static_cast<std::size_t>(online)) return allowed;
    return std::max(std::min<std::size_t>(allowed, 2), (allowed + 1) / 2);
}

void raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    if (lim.rlim_cur == lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace vextrolan
