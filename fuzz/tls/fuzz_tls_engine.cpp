// The client engine against a scripted server (script.h), or, in raw mode,
// fed whatever bytes a server might send.
#include <cstddef>
#include <cstdint>

#include "fuzz/tls/script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzztls::run(platform::tls::crypto::Bytes(data, size));
    return 0;
}
