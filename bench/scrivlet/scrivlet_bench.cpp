// Certificates per second of CertificateText against OpenSSL's
// X509_print_ex into a memory BIO, over the same corpus, on 1 and 8 threads.
// Usage: scrivlet_bench SECONDS [--once big.der] cert.der... (SECONDS per
// run, three runs each); each --once certificate is timed on its own, one
// rendering at a time, to show what a single hostile certificate costs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "platform/x509/x509.h"
#include "scrivlet/scrivlet.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `work(i)` over the corpus round-robin on `threads` threads for about
// `seconds`; gives certificates per second over all threads.
double rate(int threads, double seconds, std::size_t corpus, const std::function<std::size_t(std::size_t)>& work) {
    // Workers poll `stop` with relaxed loads; they add to `done` and `sink` as they finish, and
    // those totals are read only after `join()`, which orders them.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    // `sink` adds up every byte count the work returns, so each rendering has an observable
    // result; a total of zero aborts rather than report a rate for renderings that produced
    // nothing.
    std::atomic<std::size_t> sink{0};
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        // Each thread captures its own index `t` by value and the counters by reference; those
        // locals outlive the threads because all of them are joined before `rate` returns.
        pool.emplace_back([&, t] {
            std::uint64_t n = 0;
            std::size_t bytes = 0;
            // Thread `t` starts its pass at offset `t` and `i` keeps growing. On a corpus of 10,
            // thread 3 first renders 3..9,0,1,2 and then 4..9,0..3, so threads are not in step on
            // one certificate. `stop` is checked only between whole passes, so a run overshoots
            // `seconds` by up to one pass per thread.
            for (std::size_t i = static_cast<std::size_t>(t); !stop.load(std::memory_order_relaxed); ++i) {
                for (std::size_t k = 0; k < corpus; ++k) bytes += work((i + k) % corpus);
                // Progress is counted in whole passes, which is why the rate divides by measured
                // time rather than by `seconds`.
                n += corpus;
            }
            done += n;
            sink += bytes;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    // Elapsed time runs from before the threads start until the last one joins, which includes the
    // overshoot. For example, 51,000 certificates over 2.04 s gives 25,000 per second.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (sink.load() == 0) std::abort();
    return static_cast<double>(done.load()) / elapsed;
}

// The best of `runs` timings of one call, in milliseconds.
double bestMillis(int runs, const std::function<std::size_t()>& work) {
    // Any real timing beats this starting value, so the first run always sets `best`.
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        // A zero result aborts, as `rate` does on an empty sink; it also keeps the call's result
        // in use.
        if (work() == 0) std::abort();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

std::vector<std::uint8_t> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; a path that cannot be opened yields an empty vector, not
    // an error.
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// The reference rendering writes the full text into a fresh memory BIO and returns the bytes
// pending there, the counterpart of `CertificateText`'s text size. Creating and freeing the BIO on
// each call counts as part of the measured cost.
std::size_t printReference(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_print_ex(bio, x, XN_FLAG_COMPAT, X509_FLAG_COMPAT);
    const std::size_t n = BIO_pending(bio);
    BIO_free(bio);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    // Needs SECONDS and at least one certificate argument.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECONDS cert.der...\n", argv[0]);
        return 2;
    }
    // A value that is not a number reads as 0, so each run lasts about one pass per thread.
    const double seconds = std::atof(argv[1]);
    std::vector<platform::x509::Certificate> certs;
    std::vector<X509*> refs;
    for (int i = 2; i < argc; ++i) {
        // `--once` takes the following argument as its file; a trailing `--once` with nothing
        // after it falls through and is read as a certificate path.
        if (std::string_view(argv[i]) == "--once" && i + 1 < argc) {
            const char* name = argv[++i];
            const auto der = readFile(name);
            auto cert = platform::x509::parseCertificate(der);
            if (!cert) {
                std::fprintf(stderr, "%s: %s\n", name, cert.error().message.c_str());
                return 1;
            }
            // `d2i_X509` advances the pointer it is given, so it gets a copy of `der.data()`; the
            // X509 it returns is used after `der` is gone.
            const unsigned char* p = der.data();
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            if (x == nullptr) return 1;
            std::string outcome;
            // A refused certificate is still timed: its error message stands as the outcome, and
            // the message's nonzero length keeps `bestMillis` from aborting.
            const double ours = bestMillis(20, [&]() -> std::size_t {
                auto text = scrivlet::CertificateText(*cert);
                outcome = text ? fmt::format("{} bytes of text", text->size()) : text.error().message;
                return outcome.size();
            });
            const double ref = bestMillis(20, [&] { return printReference(x); });
            std::printf("%s (%zu bytes): CertificateText %.2f ms (%s), X509_print_ex %.2f ms (best of 20)\n", name,
                        der.size(), ours, outcome.c_str(), ref);
            // `--once` certificates are only timed here and never join the corpus used by `rate`.
            X509_free(x);
            continue;
        }
        const auto der = readFile(argv[i]);
        auto cert = platform::x509::parseCertificate(der);
        if (!cert) {
            std::fprintf(stderr, "%s: %s\n", argv[i], cert.error().message.c_str());
            return 1;
        }
        // Every corpus certificate must render once up front. A refusal stops the program here, so
        // the timed lambda's 0 for a refusal is not expected later.
        auto text = scrivlet::CertificateText(*cert);
        if (!text) {
            std::fprintf(stderr, "%s: %s\n", argv[i], text.error().message.c_str());
            return 1;
        }
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (x == nullptr) return 1;
        // `certs` and `refs` grow together, so index `i` names the same certificate in both
        // lambdas below.
        certs.push_back(std::move(*cert));
        refs.push_back(x);
    }

    auto ours = [&](std::size_t i) -> std::size_t {
        auto text = scrivlet::CertificateText(certs[i]);
        return text ? text->size() : 0;
    };
    auto reference = [&](std::size_t i) { return printReference(refs[i]); };

    const unsigned cores = std::thread::hardware_concurrency();
    // The machine is shared: interleave the runs and keep each one's best of
    // three, the run least disturbed by other work.
    double ours1 = 0, ref1 = 0, ours8 = 0, ref8 = 0;
    // Each round runs four measurements of `seconds` each in turn, so the whole benchmark takes
    // about 12 × SECONDS, plus overshoot.
    for (int round = 0; round < 3; ++round) {
        ours1 = std::max(ours1, rate(1, seconds, certs.size(), ours));
        ref1 = std::max(ref1, rate(1, seconds, certs.size(), reference));
        ours8 = std::max(ours8, rate(8, seconds, certs.size(), ours));
        ref8 = std::max(ref8, rate(8, seconds, certs.size(), reference));
    }
    std::printf("corpus: %zu certificates, %u hardware threads\n", certs.size(), cores);
    // Thread scaling is only as good as the idle cores: show the load the run met.
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char load[64] = {};
        if (std::fgets(load, sizeof load, f) != nullptr) std::printf("load average at the end: %s", load);
        std::fclose(f);
    }
    std::printf("CertificateText        1 thread : %12.0f certs/s\n", ours1);
    std::printf("X509_print_ex (BIO)    1 thread : %12.0f certs/s\n", ref1);
    std::printf("CertificateText        8 threads: %12.0f certs/s\n", ours8);
    std::printf("X509_print_ex (BIO)    8 threads: %12.0f certs/s\n", ref8);
    // Ratios compare the best rates kept; the scaling lines divide 8-thread by 1-thread rates of
    // the same renderer.
    std::printf("ratio vs X509_print_ex, 1 thread : %6.2fx (target >= 5x, aim 10x)\n", ours1 / ref1);
    std::printf("ratio vs X509_print_ex, 8 threads: %6.2fx\n", ours8 / ref8);
    std::printf("CertificateText 8-thread scaling : %6.2fx (target >= 6x)\n", ours8 / ours1);
    std::printf("X509_print_ex   8-thread scaling : %6.2fx\n", ref8 / ref1);
    // Only the OpenSSL objects need freeing by hand; `certs` releases its own.
    for (X509* x : refs) X509_free(x);
    return 0;
}
