// Probes per second against one TLS server: the agent's probe on an
// io_context with one thread per core, against a libssl client making the
// same full handshakes, on threads of one process and as separate processes.
// Usage: bench_tls PORT CONCURRENCY SECONDS LABEL
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent_side/probe.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `concurrency` probe loops as coroutines on one io_context that is served by one thread per
// hardware thread. Each loop probes until the deadline; a failed probe is counted and retried at
// once. `run()` returns only when every coroutine has ended, so probes in flight at `until` finish
// and are counted.
double agentRate(const std::string& port, int concurrency, double seconds) {
    asio::io_context io;
    std::atomic<long> done{0}, failed{0};
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto start = Clock::now();
    // One default config is shared by reference by all coroutines; it lives until `run()` has
    // returned.
    platform::tls::Config cfg;
    for (int i = 0; i < concurrency; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (Clock::now() < until) {
                    auto s = co_await pagent::probeEndpoint("127.0.0.1", port, cfg);
                    if (!s) {
                        ++failed;
                        continue;
                    }
                    // Only probes that connect and close count toward the rate.
                    co_await s->close();
                    ++done;
                }
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    // `hardware_concurrency()` may report 0; at least one thread runs the io_context.
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) std::fprintf(stderr, "agent: %ld failed probes\n", failed.load());
    return static_cast<double>(done) / took;
}

// One full libssl handshake (no resumption), then close_notify and close.
bool referenceOnce(SSL_CTX* ctx, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // `SSL_connect` returns 1 only for a completed handshake; the single `SSL_shutdown` sends
    // close_notify without waiting for the server's.
    bool ok = SSL_connect(ssl) == 1;
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    return ok;
}

SSL_CTX* referenceContext() {
    // With no verification, no session cache and no tickets, each connection does a full handshake
    // and cannot resume a session.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return ctx;
}

// Failed attempts use time but add nothing, so failures lower the rate.
long referenceLoop(SSL_CTX* ctx, int port, Clock::time_point until) {
    long n = 0;
    while (Clock::now() < until)
        if (referenceOnce(ctx, port)) ++n;
    return n;
}

// All threads share one `SSL_CTX` and add their counts into `total` as each loop ends; the elapsed
// time includes each thread's last handshake.
double referenceThreads(int port, int concurrency, double seconds) {
    SSL_CTX* ctx = referenceContext();
    std::atomic<long> total{0};
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < concurrency; ++i) threads.emplace_back([&] { total += referenceLoop(ctx, port, until); });
    for (auto& t : threads) t.join();
    SSL_CTX_free(ctx);
    return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Forked children each build their own context, count handshakes until the shared deadline, and
// write that count as one `long` into the pipe. The parent reads one value per child, adds them,
// and reaps the children. `_exit` ends a child without running the parent's exit handlers or
// destructors.
double referenceProcesses(int port, int concurrency, double seconds) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<pid_t> kids;
    for (int i = 0; i < concurrency; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            SSL_CTX* ctx = referenceContext();
            long n = referenceLoop(ctx, port, until);
            if (write(fds[1], &n, sizeof n) != sizeof n) _exit(1);
            _exit(0);
        }
        kids.push_back(pid);
    }
    long total = 0;
    for (std::size_t i = 0; i < kids.size(); ++i) {
        long n = 0;
        // A short read leaves that child's count out of the total.
        if (read(fds[0], &n, sizeof n) == sizeof n) total += n;
    }
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT CONCURRENCY SECONDS LABEL\n", argv[0]);
        return 2;
    }
    // The port goes to the agent as the string it was given and to the libssl clients as a number.
    int port = std::atoi(argv[1]);
    int conc = std::atoi(argv[2]);
    double secs = std::atof(argv[3]);
    // The three measurements run one after another against the same server, each for `secs`.
    double agent = agentRate(argv[1], conc, secs);
    double threads = referenceThreads(port, conc, secs);
    double procs = referenceProcesses(port, conc, secs);
    // A ratio prints as 0 when the reference made no handshakes, instead of dividing by zero.
    std::printf("%-22s c=%-3d agent %8.0f/s  libssl threads %8.0f/s (ratio %.2f)  libssl processes %8.0f/s (ratio %.2f)\n",
                argv[4], conc, agent, threads, threads > 0 ? agent / threads : 0, procs, procs > 0 ? agent / procs : 0);
    return 0;
}
