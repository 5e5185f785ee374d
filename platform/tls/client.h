#pragma once
// The coroutine side of the TLS client: runs the engine over a TCP socket.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.h"
#include "platform/tls/config.h"
#include "platform/x509/certificate.h"

namespace platform::tls {

class Engine;

// An open connection whose handshake has completed. Nothing is read or
// written on it until close().
class Session {
public:
    Session(boost::asio::ip::tcp::socket socket, std::unique_ptr<Engine> engine);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // Leaf first, in the order the server sent them.
    const std::vector<x509::Certificate>& chain() const;
    std::uint16_t version() const;
    std::uint16_t cipherSuite() const;

    // One close_notify at warning level under the connection's keys, then the
    // TCP close. Errors are ignored; a second call does nothing.
    boost::asio::awaitable<void> close();

private:
    std::unique_ptr<boost::asio::ip::tcp::socket> socket_;
    std::unique_ptr<Engine> engine_;
};

// Runs the handshake on a connected socket. On failure the socket is closed
// (after any alert the engine queued) and only the error is returned.
boost::asio::awaitable<Result<Session>> clientHandshake(boost::asio::ip::tcp::socket socket, const Config& cfg,
                                                        std::string serverName);

}  // namespace platform::tls
