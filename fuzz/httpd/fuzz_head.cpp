// The request-head reader and the chunked decoder on arbitrary bytes. Checks
// that a head reads the same from any prefix on, that one reader resuming
// on pieces of it reads what a fresh one reads from the whole, and that
// chunked bodies decode the same whether they arrive whole or byte by byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/httpd/chunked.h"
#include "platform/httpd/head.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string decode(std::string_view in, std::size_t step, httpd::ChunkedDecoder::Status& last) {
    httpd::ChunkedDecoder d;
    std::string buffered, out;
    std::size_t fed = 0;
    for (;;) {
        std::size_t used = 0;
        std::string_view data;
        last = d.next(buffered, used, data);
        check(used <= buffered.size());
        if (last == httpd::ChunkedDecoder::Data) out.append(data);
        buffered.erase(0, used);
        if (last == httpd::ChunkedDecoder::End || last == httpd::ChunkedDecoder::Error) return out;
        if (last == httpd::ChunkedDecoder::NeedMore) {
            if (fed >= in.size()) return out;
            buffered.append(in.substr(fed, step));
            fed += step;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    httpd::HeadResult r = httpd::parseHead(in);
    {
        const std::size_t step = size ? 1 + data[size - 1] % 32 : 1;
        httpd::HeadReader reader;
        httpd::HeadResult piecewise;
        for (std::size_t have = std::min(step, size);; have = std::min(have + step, size)) {
            piecewise = reader.read(in.substr(0, have));
            if (piecewise.kind != httpd::HeadResult::NeedMore || have == size) break;
        }
        check(piecewise.kind == r.kind && piecewise.refusal == r.refusal && piecewise.reason == r.reason &&
              piecewise.consumed == r.consumed && piecewise.request.headers == r.request.headers);
    }
    if (r.kind == httpd::HeadResult::Complete) {
        check(r.consumed <= in.size());
        httpd::HeadResult again = httpd::parseHead(in.substr(0, r.consumed));
        check(again.kind == r.kind && again.consumed == r.consumed && again.request.headers == r.request.headers);
        check(r.consumed <= httpd::maxHeadBytes);
        for (const auto& [k, v] : r.request.headers) check(k != "Host" && k != "Transfer-Encoding");
        check(!r.request.chunked || r.request.contentLength == -1);
        check(r.request.contentLength >= -1);
        std::string_view body = in.substr(r.consumed);
        httpd::ChunkedDecoder::Status whole, bytewise;
        std::string a = decode(body, body.size() ? body.size() : 1, whole);
        std::string b = decode(body, 1, bytewise);
        check(whole == bytewise && a == b);
    } else if (r.kind == httpd::HeadResult::NeedMore) {
        // Waiting for more only while under the limit.
        check(in.size() < httpd::maxHeadBytes);
        if (!in.empty()) check(httpd::parseHead(in.substr(0, in.size() - 1)).kind == httpd::HeadResult::NeedMore);
    }
    return 0;
}
