#pragma once
// The ClientHello this client sends and the ServerHello extensions it reads,
// both driven by one extension table.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/bytes/reader.h"
#include "platform/tls/crypto.h"

namespace platform::tls {

// What varies from one ClientHello to the next.
struct HelloParams {
    crypto::Bytes random;
    crypto::Bytes sessionId;
    std::string_view serverName;  // empty: no server_name extension
    crypto::Bytes cookie;         // empty: no cookie extension
    std::uint16_t shareGroup = 0;
    crypto::Bytes sharePublic;
};

// The whole handshake message, header included; nothing when a length
// outgrows its field.
std::optional<crypto::Buffer> writeClientHello(const HelloParams& p);

struct ServerHelloExtensions {
    std::uint16_t selectedVersion = 0;
    std::uint16_t shareGroup = 0;
    crypto::Bytes shareKey;  // views into the message
    bool renegotiationOk = true;
};
// False when the extension block does not decode.
bool readServerHelloExtensions(bytes::Reader exts, ServerHelloExtensions& out);

struct RetryExtensions {
    std::uint16_t group = 0;
    crypto::Buffer cookie;
};
// The same block read as a HelloRetryRequest's; false when it does not decode.
bool readRetryExtensions(bytes::Reader exts, RetryExtensions& out);

bool offersGroup(std::uint16_t group);
bool offersSignatureScheme(std::uint16_t scheme);

}  // namespace platform::tls
