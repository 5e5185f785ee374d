// Binding a 200,000-entry request: our binder, fed in 64 KiB chunks as the
// HTTP layer feeds it, against simdjson On-Demand copying the same entries
// into a std::map. Prints both rates in MB/s and their ratio.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <fmt/format.h>
#include <simdjson.h>

#include "agent_side/records.h"

namespace {

std::string makeBody(int entries) {
    std::string body = "{\"ports\":{";
    for (int i = 0; i < entries; ++i) {
        if (i) body += ',';
        body += fmt::format("\"e{:06d}\":{{\"host\":\"10.{}.{}.{}\",\"port\":\"{}\"}}", i, i >> 16 & 255,
                            i >> 8 & 255, i & 255, 1 + i % 65535);
    }
    body += "}}";
    return body;
}

template <class F>
double bestSeconds(int rounds, F&& f) {
    // Keeps the fastest round. Setting BENCH_VERBOSE also prints every round's time to stderr.
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
        if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "  %.1f ms\n", d.count() * 1e3);
    }
    return best;
}

long maxRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is the process's peak in KiB on Linux, so a difference only shows memory rising
    // above the earlier high-water mark.
    return u.ru_maxrss;
}

}  // namespace

// Peak RSS growth while binding a body whose one member is skipped: what
// the binder holds does not grow with the body.
long skippedGrowthKiB() {
    // The body is built before the first reading, so only what binding adds above it can show.
    const std::string body = "{\"unknown\":\"" + std::string(9 << 20, 'x') + "\",\"ports\":{}}";
    const long before = maxRssKiB();
    pagent::CheckCertsRequestBinder b;
    for (std::size_t pos = 0; pos < body.size(); pos += 64 * 1024)
        b.feed(platform::bytes::Bytes(reinterpret_cast<const std::uint8_t*>(body.data()) + pos,
                                      std::min<std::size_t>(64 * 1024, body.size() - pos)));
    if (!b.finish()) std::abort();
    return maxRssKiB() - before;
}

int main() {
    // Measured first, while the peak is lowest. Since the peak only rises, a later reading could
    // hide the binder's growth under the large bind's high-water mark.
    const long skipped = skippedGrowthKiB();
    const std::string body = makeBody(200000);
    const double mb = body.size() / 1e6;
    std::size_t ours = 0, theirs = 0;

    auto bindOurs = [&] {
        pagent::CheckCertsRequestBinder b;
        constexpr std::size_t chunk = 64 * 1024;
        for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
            const std::size_t n = std::min(chunk, body.size() - pos);
            // Anything but NeedMore ends feeding; finish then reports whether the body bound.
            if (b.feed(platform::bytes::Bytes(reinterpret_cast<const std::uint8_t*>(body.data()) + pos, n)) !=
                pagent::Feed::NeedMore)
                break;
        }
        auto r = b.finish();
        if (!r) std::abort();
        ours = r->Ports.size();
    };
    // simdjson reads a padded copy. It and the parser are made once, outside the timed rounds.
    const simdjson::padded_string padded(body);
    simdjson::ondemand::parser parser;
    auto bindReference = [&] {
        std::map<std::string, pagent::CheckCertsRequestHostPort> m;
        auto doc = parser.iterate(padded);
        for (auto field : doc["ports"].get_object()) {
            std::string key(std::string_view(field.unescaped_key()));
            auto obj = field.value().get_object();
            pagent::CheckCertsRequestHostPort hp;
            hp.Host = std::string(std::string_view(obj["host"]));
            hp.Port = std::string(std::string_view(obj["port"]));
            // insert_or_assign gives a repeated key the same last-wins result as the binder.
            m.insert_or_assign(std::move(key), std::move(hp));
        }
        theirs = m.size();
    };

    // Taken on the first, untimed bind, so the bound map's own peak counts.
    const long rssBefore = maxRssKiB();
    bindOurs();
    const long rssOurs = maxRssKiB() - rssBefore;
    // Rounds alternate so that both see the same load on the machine.
    double tOurs = 1e9, tRef = 1e9;
    // Nine alternating rounds, keeping the best time of each side.
    for (int round = 0; round < 9; ++round) {
        tOurs = std::min(tOurs, bestSeconds(1, bindOurs));
        tRef = std::min(tRef, bestSeconds(1, bindReference));
    }
    // Equal counts show that both bound the same number of entries before any rate is printed.
    if (ours != theirs) {
        std::fprintf(stderr, "entry counts differ: %zu vs %zu\n", ours, theirs);
        return 1;
    }
    const double rateOurs = mb / tOurs, rateRef = mb / tRef;
    std::printf("body: %.1f MB, %zu entries\n", mb, ours);
    std::printf("bind (pagent binder, 64 KiB chunks): %.0f MB/s\n", rateOurs);
    std::printf("reference (simdjson On-Demand into std::map): %.0f MB/s\n", rateRef);
    std::printf("ratio: %.2f (target >= 1.0)\n", rateOurs / rateRef);
    std::printf("peak RSS growth while binding: %ld KiB (body %zu KiB, the bound map holds %zu entries)\n",
                rssOurs, body.size() / 1024, ours);
    std::printf("peak RSS growth binding a 9 MiB skipped member: %ld KiB\n", skipped);
    return 0;
}
