// parseCertificate against OpenSSL's d2i_X509 on the same corpus, one thread
// and eight; prints both figures and their ratios.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/x509/x509.h"

namespace {

// Filled once by `main` before any benchmark runs; the benchmark threads only read it.
std::vector<std::vector<std::uint8_t>> corpus;

void parseOurs(benchmark::State& state) {
    // Each benchmark thread has its own `i`, so all threads walk the corpus from its first entry.
    std::size_t i = 0;
    for (auto _ : state) {
        auto c = platform::x509::parseCertificate(corpus[i++ % corpus.size()]);
        if (!c) state.SkipWithError(c.error().message.c_str());
        // `DoNotOptimize` keeps the parse result from being discarded as unused.
        benchmark::DoNotOptimize(c);
    }
    // One item per iteration makes `items_per_second` the certificates per second that
    // `Collecting` picks up.
    state.SetItemsProcessed(state.iterations());
}

void parseOpenSSL(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& der = corpus[i++ % corpus.size()];
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        // `X509_free` of a null pointer does nothing, so a failed parse is handled the same way.
        if (!x) state.SkipWithError("d2i_X509 failed");
        X509_free(x);
    }
    state.SetItemsProcessed(state.iterations());
}

// Records each run's `items_per_second` under the run's full name, then prints the run as the
// console reporter would.
class Collecting : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> perSecond;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) perSecond[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [benchmark flags]\n", argv[0]);
        return 2;
    }
    // Loads only `.der` files, in whatever order the directory yields them.
    for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
        if (e.path().extension() != ".der") continue;
        std::ifstream f(e.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "no .der files in %s\n", argv[1]);
        return 2;
    }
    std::printf("corpus: %zu certificates\n", corpus.size());
    for (const char* name : {"parseCertificate", "d2i_X509"}) {
        // `name[0] == 'p'` selects `parseOurs` for "parseCertificate" and `parseOpenSSL` for
        // "d2i_X509".
        auto* b = benchmark::RegisterBenchmark(name, name[0] == 'p' ? parseOurs : parseOpenSSL);
        // Two `Threads` calls register a 1-thread and an 8-thread run of each; these options
        // produce the run names looked up below.
        b->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
    }
    // Passing `argv + 1` makes the corpus directory stand as the program name, so the library
    // parses only the flags after it.
    int bargc = argc - 1;
    benchmark::Initialize(&bargc, argv + 1);
    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& r = reporter.perSecond;
    // A name that was not run, for example after a filter flag, reads as 0 through `operator[]`;
    // the printouts below guard each division against it.
    double ours1 = r["parseCertificate/min_time:1.000/real_time/threads:1"];
    double ours8 = r["parseCertificate/min_time:1.000/real_time/threads:8"];
    double ssl1 = r["d2i_X509/min_time:1.000/real_time/threads:1"];
    double ssl8 = r["d2i_X509/min_time:1.000/real_time/threads:8"];
    std::printf("\ncertificates per second     1 thread    8 threads   scaling\n");
    std::printf("parseCertificate         %11.0f  %11.0f   %5.2fx\n", ours1, ours8, ours1 ? ours8 / ours1 : 0);
    std::printf("d2i_X509                 %11.0f  %11.0f   %5.2fx\n", ssl1, ssl8, ssl1 ? ssl8 / ssl1 : 0);
    std::printf("parseCertificate / d2i_X509: %.2fx single-threaded, %.2fx on 8 threads\n", ssl1 ? ours1 / ssl1 : 0,
                ssl8 ? ours8 / ssl8 : 0);
    // Both targets must hold. At 100,000 certificates per second single-threaded, parseCertificate
    // must match `d2i_X509` and reach 600,000 per second on 8 threads.
    bool met = ours1 >= ssl1 && ours8 >= 6 * ours1;
    std::printf("targets (>= 1x d2i_X509 single-threaded, >= 6x scaling on 8 threads): %s\n", met ? "met" : "NOT met");
    return 0;
}
