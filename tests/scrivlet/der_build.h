/*
 * Builds DER byte strings for test inputs. tlv frames content under a tag with a definite length,
 * cat joins pieces, seq and str wrap content as a SEQUENCE or a tagged string, and oid encodes an
 * object identifier from its arcs.
 */
#pragma once
// Minimal DER writer for building test inputs byte by byte.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace derbuild {

using Bytes = std::vector<std::uint8_t>;

inline Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    // Short form for lengths below 128. Otherwise the first length byte is 0x80 ORed with the
    // count of big-endian length bytes that follow, so 300 bytes of content give 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        Bytes len;
        for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, cat(parts)); }
inline Bytes str(std::uint8_t tag, std::string_view s) { return tlv(tag, Bytes(s.begin(), s.end())); }

inline Bytes oid(std::initializer_list<std::uint64_t> arcs) {
    auto it = arcs.begin();
    // The first two arcs share one value, 40 times the first plus the second, so 1.2 gives 42. The
    // caller must pass at least two arcs.
    std::uint64_t first = *it++ * 40;
    first += *it++;
    Bytes body;
    auto base128 = [&](std::uint64_t v) {
        Bytes b{static_cast<std::uint8_t>(v & 0x7f)};
        // Base 128 with the most significant group first and the high bit set on every byte except
        // the last, so 200 gives 81 48.
        for (v >>= 7; v != 0; v >>= 7) b.insert(b.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
        body.insert(body.end(), b.begin(), b.end());
    };
    base128(first);
    for (; it != arcs.end(); ++it) base128(*it);
    return tlv(0x06, body);
}

}  // namespace derbuild
