#pragma once
// Checks on the head reader and the chunked decoder that the unit tests and
// the fuzz target share; plain code, no test framework.
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/httpd/chunked.h"
#include "platform/httpd/head.h"

namespace httpwire {

using HeadRead = platform::Result<std::optional<httpd::Head>>;

// Whether two reads of a head agree: refused with the same status and
// reason, both waiting for more, or both complete with the same length and
// fields.
inline bool sameRead(const HeadRead& a, const HeadRead& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error().code == b.error().code && a.error().message == b.error().message;
    if (a->has_value() != b->has_value()) return false;
    return !*a || ((*a)->consumed == (*b)->consumed && (*a)->request.headers == (*b)->request.headers);
}

struct Decoded {
    std::string body;
    httpd::ChunkedDecoder::Status last;  // End or Error, else NeedMore when the input ran out
};

// Decodes a chunked body handed to the decoder step bytes at a time (at
// least one), as a connection's reads would.
inline Decoded decodeChunked(std::string_view wire, std::size_t step) {
    if (step == 0) step = 1;
    httpd::ChunkedDecoder d;
    std::string buffered;
    Decoded out;
    std::size_t fed = 0;
    for (;;) {
        std::size_t used = 0;
        std::string_view data;
        out.last = d.next(buffered, used, data);
        // A decoder that takes more than it was given is broken past reporting.
        if (used > buffered.size()) std::abort();
        if (out.last == httpd::ChunkedDecoder::Data) out.body.append(data);
        buffered.erase(0, used);
        if (out.last == httpd::ChunkedDecoder::End || out.last == httpd::ChunkedDecoder::Error) return out;
        if (out.last == httpd::ChunkedDecoder::NeedMore) {
            if (fed >= wire.size()) return out;
            buffered.append(wire.substr(fed, step));
            fed += step;
        }
    }
}

}  // namespace httpwire
