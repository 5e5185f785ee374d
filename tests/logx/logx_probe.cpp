// Writes a fixed set of application-log entries, for the layout tests.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/logx/logx.h"

int main(int argc, char** argv) {
    using namespace platform::logx;
    // Entries longer than a pipe keeps whole; with "mixed" half of the
    // threads write plain lines to standard output instead.
    if (argc > 1 && (std::strcmp(argv[1], "threads") == 0 || std::strcmp(argv[1], "mixed") == 0)) {
        const bool mixed = std::strcmp(argv[1], "mixed") == 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([t, mixed] {
                const std::string msg = "thread " + std::to_string(t) + " " + std::string(6000, 'a' + t);
                for (int i = 0; i < 200; ++i) {
                    if (mixed && t % 2 == 1) writeLocked(1, "out " + msg + "\n");
                    else info(msg);
                }
            });
        for (auto& th : threads) th.join();
        return 0;
    }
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
