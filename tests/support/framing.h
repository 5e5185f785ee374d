#pragma once
// Cuts a run of handshake messages into records: the bytes stay the same,
// only the record boundaries move. The tests re-cut plaintext flights with
// frame(); the fuzz target's scripted server cuts its flights, in the clear
// or under keys, with cutRecords().
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/support/build.h"

namespace build {

enum class Framing {
    OwnRecords,  // each message in a record of its own
    OneRecord,   // all of them in one record
    HelloAlone,  // the first message alone, the rest in one record
    CutInTwo,    // every message cut across two records
    OneByte,     // one byte per record
    FixedSize,   // records of a given size, across messages; the last may be shorter
};

inline const char* framingName(Framing f) {
    switch (f) {
        case Framing::OwnRecords: return "own records";
        case Framing::OneRecord: return "one record";
        case Framing::HelloAlone: return "hello alone, rest packed";
        case Framing::CutInTwo: return "every message cut in two";
        case Framing::OneByte: return "one byte per record";
        case Framing::FixedSize: return "records of a fixed size";
    }
    return "?";
}

// The framings that need no size.
inline constexpr Framing kFramings[] = {Framing::OwnRecords, Framing::OneRecord, Framing::HelloAlone,
                                        Framing::CutInTwo, Framing::OneByte};

// A plaintext record holds at most 2^14 bytes.
inline constexpr std::size_t kMaxRecordBody = 16384;

// Where records end in a run of messages of these sizes, in order, the last
// at the run's end; an end may repeat. fixed: the record size of FixedSize.
inline std::vector<std::size_t> recordEnds(std::span<const std::size_t> sizes, Framing f, std::size_t fixed = 1) {
    std::vector<std::size_t> ends;
    std::size_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t start = total;
        total += sizes[i];
        switch (f) {
            case Framing::OwnRecords: ends.push_back(total); break;
            case Framing::OneRecord: break;
            case Framing::HelloAlone: if (i == 0) ends.push_back(total); break;
            case Framing::CutInTwo: ends.push_back(start + sizes[i] / 2); break;
            case Framing::OneByte:
                for (std::size_t at = start + 1; at <= total; ++at) ends.push_back(at);
                break;
            case Framing::FixedSize: break;
        }
    }
    if (f == Framing::FixedSize)
        for (std::size_t at = fixed; at < total; at += fixed) ends.push_back(at);
    ends.push_back(total);
    return ends;
}

// The records of the run, each at most kMaxRecordBody: seal(from, n) is
// called for the bytes [from, from + n) of each one, in order.
template <class Seal>
void cutRecords(std::span<const std::size_t> sizes, Framing f, std::size_t fixed, Seal&& seal) {
    std::size_t from = 0;
    for (std::size_t to : recordEnds(sizes, f, fixed)) {
        for (; from < to; from = std::min(to, from + kMaxRecordBody)) seal(from, std::min(to - from, kMaxRecordBody));
    }
}

// The messages as plaintext handshake records of the given version.
inline Buf frame(const std::vector<Buf>& messages, Framing f, std::uint16_t version = 0x0303) {
    Buf all;
    std::vector<std::size_t> sizes;
    for (const auto& m : messages) {
        append(all, m);
        sizes.push_back(m.size());
    }
    Buf out;
    cutRecords(sizes, f, 1, [&](std::size_t from, std::size_t n) {
        append(out, record(22, Buf(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(from + n)),
                           version));
    });
    return out;
}

}  // namespace build
