// Writes a fixed set of application-log entries, for the layout tests.
#include <cstdint>
#include <cstdio>

#include "platform/logx/logx.h"

int main() {
    using namespace platform::logx;
    info(std::int64_t{512});
    info(std::int64_t{-1});
    warning("TLS connection failed: dial tcp 127.0.0.1:1: connect: connection refused");
    info("line one\nline two\n");
    info("bare-._/@^+09");
    info("");
    log(Level::Debug, "never written");
    log(Level::Trace, "never written");
    info("exactly forty-four characters long, padded..");
    info("\xc3\xa9t\xc3\xa9");
    std::puts("done");
}
