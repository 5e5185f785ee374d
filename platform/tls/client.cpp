/*
 * Runs a TLS client handshake over a connected socket. clientHandshake drives an Engine: it writes
 * the output of start(), then passes each read to feed() (or calls endOfStream() at EOF) and
 * writes whatever bytes the resulting Step carries, until a step is Done or Failed. On Done, the
 * socket and engine move into a Session, which owns both until it is destroyed or close() runs. On
 * any failure the socket is closed and only the error is returned. I/O error texts use addresses
 * captured before the first write.
 */
#include "platform/tls/client.h"

#include <fmt/format.h>

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/bytes/ascii.h"
#include "platform/net/endpoint.h"
#include "platform/tls/engine.h"

namespace platform::tls {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// "read tcp LOCAL->REMOTE: read: <system text>"; the addresses are taken
// while the connection stands, since a reset loses the peer's.
struct Addresses {
    // Each holds "?" when its endpoint could not be read.
    std::string local, remote;
    explicit Addresses(tcp::socket& s) {
        boost::system::error_code e1, e2;
        auto l = s.local_endpoint(e1);
        auto r = s.remote_endpoint(e2);
        local = e1 ? "?" : net::endpointText(l);
        remote = e2 ? "?" : net::endpointText(r);
    }
    std::string error(const char* op, const boost::system::error_code& ec) const {
        return fmt::format("{} tcp {}->{}: {}: {}", op, local, remote, op, bytes::lowerFirst(ec.message()));
    }
};

}  // namespace

Session::Session(tcp::socket socket, std::unique_ptr<Engine> engine)
    : socket_(std::make_unique<tcp::socket>(std::move(socket))), engine_(std::move(engine)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
// Closes the socket without sending close_notify; close() is the call that sends it.
Session::~Session() {
    if (socket_) {
        boost::system::error_code ec;
        socket_->close(ec);
    }
}

const std::vector<x509::Certificate>& Session::chain() const { return engine_->chain(); }
std::uint16_t Session::version() const { return engine_->version(); }
std::uint16_t Session::cipherSuite() const { return engine_->cipherSuite(); }

asio::awaitable<void> Session::close() {
    if (!socket_ || !socket_->is_open()) co_return;
    auto alert = engine_->closeNotify();
    boost::system::error_code ec;
    // A write error is ignored; the socket is closed either way.
    co_await asio::async_write(*socket_, asio::buffer(alert), asio::redirect_error(asio::use_awaitable, ec));
    socket_->close(ec);
}

asio::awaitable<Result<Session>> clientHandshake(tcp::socket socket, const Config& cfg, std::string serverName) {
    auto engine = std::make_unique<Engine>(cfg, std::move(serverName));
    boost::system::error_code ec;
    auto closeSocket = [&] {
        boost::system::error_code ignore;
        socket.close(ignore);
    };
    // Captured before any I/O, while both endpoints can still be read.
    const Addresses addresses(socket);
    Step first = engine->start();
    if (first.status == Status::Failed) {
        closeSocket();
        co_return std::unexpected(std::move(first.error));
    }
    co_await asio::async_write(socket, asio::buffer(first.send), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        auto text = addresses.error("write", ec);
        closeSocket();
        co_return fail(text);
    }
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
        std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        Step step;
        if (ec == asio::error::eof) {
            step = engine->endOfStream();
        } else if (ec) {
            // operation_aborted means the pending read was cancelled, and it is reported as a
            // handshake timeout.
            auto text = ec == asio::error::operation_aborted ? std::string("tls: handshake timed out")
                                                             : addresses.error("read", ec);
            closeSocket();
            co_return fail(text);
        } else {
            step = engine->feed(bytes::Bytes(buf.data(), n));
        }
        if (!step.send.empty()) {
            co_await asio::async_write(socket, asio::buffer(step.send), asio::redirect_error(asio::use_awaitable, ec));
            // A write error after a Failed step is ignored, so the engine's own error is returned
            // rather than the I/O error.
            if (ec && step.status != Status::Failed) {
                auto text = addresses.error("write", ec);
                closeSocket();
                co_return fail(text);
            }
        }
        if (step.status == Status::Failed) {
            closeSocket();
            co_return std::unexpected(std::move(step.error));
        }
        // Done is acted on only after the step's last output has been written.
        if (step.status == Status::Done) co_return Session(std::move(socket), std::move(engine));
    }
}

}  // namespace platform::tls
