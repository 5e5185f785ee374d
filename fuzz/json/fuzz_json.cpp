// Arbitrary bodies into the request binder, in chunkings drawn from the
// input's first bytes. Binding must not depend on how the body is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_side/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::uint32_t seed = data[0] | (data[1] << 8);
    data += 2;
    size -= 2;
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    auto whole = pagent::bindCheckCertsRequest(body);

    pagent::CheckCertsRequestBinder b;
    std::size_t pos = 0;
    pagent::Feed f = pagent::Feed::NeedMore;
    while (pos < size && f == pagent::Feed::NeedMore) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = 1 + (seed >> 16) % 64;
        const std::size_t take = n < size - pos ? n : size - pos;
        f = b.feed(platform::bytes::Bytes(data + pos, take));
        if (b.consumed() > take) std::abort();
        pos += take;
    }
    auto pieces = f == pagent::Feed::Failed ? pagent::CheckCertsRequestBinder().finish() : b.finish();
    if (whole.has_value() != pieces.has_value()) std::abort();
    if (whole && whole->Ports != pieces->Ports) std::abort();
    if (whole) (void)pagent::logText(*whole);
    return 0;
}
