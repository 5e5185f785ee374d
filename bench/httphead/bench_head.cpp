// The request-head reader on a 1 MiB head of short header lines: fed in
// 64-byte pieces the way the server's reads append them, against the same
// head in one piece. Reading a head should cost the same however it is cut;
// the third case re-reads the head from its start after every piece, to
// show what that would cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpd/head.h"

namespace {

constexpr std::size_t headSize = 1 << 20;
constexpr std::size_t piece = 64;

const std::string head = [] {
    std::string h = "POST /check-certificates HTTP/1.1\r\nHost: localhost:5000\r\n";
    for (int i = 0; h.size() + 20 + 4 <= headSize; ++i) h += "X-Field-" + std::to_string(100000 + i) + ": v\r\n";
    h += "X: " + std::string(headSize - h.size() - 7, 'v') + "\r\n\r\n";
    return h;
}();

void check(const platform::Result<std::optional<httpd::Head>>& r, benchmark::State& state) {
    if (!r || !*r || (*r)->consumed != head.size()) state.SkipWithError("head not read whole");
}

void onePiece(benchmark::State& state) {
    for (auto _ : state) {
        std::string buf = head;
        httpd::HeadReader reader;
        auto r = reader.read(buf);
        check(r, state);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

// As the server does: each read appends to the buffer, and the reader gets
// all of it again.
template <bool resume>
void inPieces(benchmark::State& state) {
    for (auto _ : state) {
        std::string buf;
        httpd::HeadReader reader;
        platform::Result<std::optional<httpd::Head>> r;
        for (std::size_t at = 0; at < head.size(); at += piece) {
            buf.append(std::string_view(head).substr(at, piece));
            r = resume ? reader.read(buf) : httpd::parseHead(buf);
            if (!r || *r) break;
        }
        check(r, state);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

class Collecting : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;  // CPU per head; every case reports in milliseconds
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
                ms[r.run_name.function_name] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Other work on the machine moves single runs: medians of several.
    for (auto* b : {benchmark::RegisterBenchmark("one piece", onePiece),
                    benchmark::RegisterBenchmark("64-byte pieces", inPieces<true>)})
        b->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("64-byte pieces, re-read from the start", inPieces<false>)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
    benchmark::Initialize(&argc, argv);
    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.ms;
    double whole = t["one piece"], pieces = t["64-byte pieces"], again = t["64-byte pieces, re-read from the start"];
    std::printf("\n%zu-byte head of short lines, CPU per head: one piece %.1f ms, 64-byte pieces %.1f ms "
                "(ratio %.2fx, target close to 1x); re-read from the start after each piece %.0f ms (%.0fx)\n",
                head.size(), whole, pieces, whole ? pieces / whole : 0, again, whole ? again / whole : 0);
    return 0;
}
