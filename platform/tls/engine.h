#pragma once
// The TLS 1.0-1.3 client handshake, sans I/O: it produces the bytes to send
// and consumes what the server sends, and ends in Done (with the server's
// chain) or Failed (with the alert already queued and the exact text).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes/reader.h"
#include "platform/error.h"
#include "platform/tls/config.h"
#include "platform/x509/certificate.h"

namespace platform::tls {
namespace crypto {
class Provider;
}

enum class Status { NeedMore, Done, Failed };

struct Step {
    Status status = Status::NeedMore;
    std::vector<std::uint8_t> send;  // write these before acting on status
    // When Failed: the exact text, the kind of the layer that failed, and
    // in code the alert queued in send (kNoCode: none).
    Error error;
};

class Engine {
public:
    // With libcrypto's randomness and key agreement.
    Engine(const Config& cfg, std::string serverName);
    // With the given provider, which must outlive the engine.
    Engine(const Config& cfg, std::string serverName, crypto::Provider& provider);
    ~Engine();
    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;

    // The first flight: the ClientHello in one record, or in several when
    // it outgrows one (a very long server name). Failed, with nothing to
    // send, when a length outgrows its field.
    Step start();
    // Bytes from the server.
    Step feed(bytes::Bytes received);
    // The server closed its side.
    Step endOfStream();

    // After Done: the certificates as sent, leaf first.
    const std::vector<x509::Certificate>& chain() const;
    // After Done: a close_notify alert under the connection's keys.
    std::vector<std::uint8_t> closeNotify();
    std::uint16_t version() const;
    std::uint16_t cipherSuite() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// "tls: " + the alert's text, or "tls: alert(N)".
std::string alertText(std::uint8_t code);

// The suites offered, in order; the order is settled once per process.
const std::vector<std::uint16_t>& offeredCipherSuites();

}  // namespace platform::tls
