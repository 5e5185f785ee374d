// Prints the local clock as the agent sees it, for the tests that vary TZ.
#include <cstdio>

#include "platform/clock/clock.h"

int main() {
    using namespace platform::clock;
    const Time t = now();
    const Time summer = toLocal(fromUnix(unixFromCivil(2024, 7, 1, 12, 0, 0)));
    std::printf("%d %s\n", t.offsetSeconds, formatRFC3339Nano(summer).c_str());
}
