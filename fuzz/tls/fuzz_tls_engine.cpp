// The client engine after its ClientHello, fed whatever a server might send,
// split into reads at points the input chooses.
#include <cstddef>
#include <cstdint>

#include "platform/tls/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    platform::tls::Engine engine({}, "fuzz.example");
    engine.start();
    std::size_t chunk = data[0] % 64 + 1;
    platform::tls::Step step;
    for (std::size_t at = 1; at < size && step.status == platform::tls::Status::NeedMore; at += chunk) {
        std::size_t n = std::min(chunk, size - at);
        step = engine.feed(platform::bytes::Bytes(data + at, n));
    }
    if (step.status == platform::tls::Status::NeedMore) step = engine.endOfStream();
    if (step.status == platform::tls::Status::Done) engine.closeNotify();
    return 0;
}
