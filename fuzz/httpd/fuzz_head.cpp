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
#include "tests/support/http_wire.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const httpwire::HeadRead r = httpd::parseHead(in);
    {
        const std::size_t step = size ? 1 + data[size - 1] % 32 : 1;
        httpd::HeadReader reader;
        httpwire::HeadRead piecewise;
        for (std::size_t have = std::min(step, size);; have = std::min(have + step, size)) {
            piecewise = reader.read(in.substr(0, have));
            if (!piecewise || *piecewise || have == size) break;
        }
        check(httpwire::sameRead(piecewise, r));
    }
    if (!r) {
        const platform::Error& refusal = r.error();
        check(refusal.kind == platform::ErrorKind::Refusal);
        check(refusal.code == httpd::BadRequest || refusal.code == httpd::HeadTooLarge ||
              refusal.code == httpd::CodingNotImplemented);
    } else if (*r) {
        const httpd::Head& head = **r;
        check(head.consumed <= in.size());
        check(httpwire::sameRead(httpd::parseHead(in.substr(0, head.consumed)), r));
        check(head.consumed <= httpd::maxHeadBytes);
        for (const auto& [k, v] : head.request.headers) check(k != "Host" && k != "Transfer-Encoding");
        check(!head.request.chunked || head.request.contentLength == -1);
        check(head.request.contentLength >= -1);
        std::string_view body = in.substr(head.consumed);
        const auto whole = httpwire::decodeChunked(body, body.size());
        const auto bytewise = httpwire::decodeChunked(body, 1);
        check(whole.last == bytewise.last && whole.body == bytewise.body);
    } else {
        // Waiting for more only while under the limit.
        check(in.size() < httpd::maxHeadBytes);
        if (!in.empty()) {
            const httpwire::HeadRead shorter = httpd::parseHead(in.substr(0, in.size() - 1));
            check(shorter && !*shorter);
        }
    }
    return 0;
}
