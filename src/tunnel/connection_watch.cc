/*
 * Compiles the watch templates here for the steady clock, so including files need not.
 */
#include "tunnel/connection_watch.h"

namespace vextrolan {

template class BasicWatchedConnection<std::chrono::steady_clock>;
template class BasicConnectionWatch<std::chrono::steady_clock>;

}  // namespace vextrolan
