#pragma once
// Re-cuts a run of plaintext handshake messages into records: the bytes stay
// the same, only the record boundaries move.
#include <algorithm>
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
};

inline const char* framingName(Framing f) {
    switch (f) {
        case Framing::OwnRecords: return "own records";
        case Framing::OneRecord: return "one record";
        case Framing::HelloAlone: return "hello alone, rest packed";
        case Framing::CutInTwo: return "every message cut in two";
        case Framing::OneByte: return "one byte per record";
    }
    return "?";
}

inline constexpr Framing kFramings[] = {Framing::OwnRecords, Framing::OneRecord, Framing::HelloAlone,
                                        Framing::CutInTwo, Framing::OneByte};

inline Buf frame(const std::vector<Buf>& messages, Framing f, std::uint16_t version = 0x0303) {
    Buf all;
    std::vector<std::size_t> cuts;  // record boundaries inside `all`
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::size_t start = all.size();
        append(all, messages[i]);
        switch (f) {
            case Framing::OwnRecords: cuts.push_back(all.size()); break;
            case Framing::OneRecord: break;
            case Framing::HelloAlone: if (i == 0) cuts.push_back(all.size()); break;
            case Framing::CutInTwo: cuts.push_back(start + messages[i].size() / 2); break;
            case Framing::OneByte:
                for (std::size_t at = start + 1; at <= all.size(); ++at) cuts.push_back(at);
                break;
        }
    }
    cuts.push_back(all.size());
    Buf out;
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        // A plaintext record holds at most 2^14 bytes.
        for (; from < to; from = std::min(to, from + 16384))
            append(out, record(22, Buf(all.begin() + from, all.begin() + std::min(to, from + 16384)), version));
    }
    return out;
}

}  // namespace build
