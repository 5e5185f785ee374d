/*
 * Lifts the soft RLIMIT_NOFILE to the hard limit; it does nothing when the read fails or the two
 * limits already match.
 */
#include <sys/resource.h>

#include "platform/net/dial.h"

namespace platform::net {

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform::net
