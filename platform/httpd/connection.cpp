/*
 * Serves one client socket: it sets TCP options, renders the peer and local endpoints, then loops
 * reading a request head into buf. A refusal or a failed Expect gets a closing reply. Otherwise an
 * Exchange runs that shares buf and pos, so body reads consume the same buffer and any bytes left
 * past pos start the next request. The loop ends when the peer closes, a read returns nothing, or
 * the exchange does not keep the connection.
 */
#include "platform/httpd/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "platform/clock/clock.h"
#include "platform/httpd/exchange.h"
#include "platform/httpd/reply.h"
#include "platform/net/endpoint.h"

namespace httpd {

namespace {
using tcp = asio::ip::tcp;
using detail::Conn;
constexpr std::size_t headReadChunk = 4096;
constexpr std::size_t idleReadChunk = 512;
constexpr std::size_t maxOptionsBody = 4096;

tcp::endpoint endpointOf(const sockaddr* sa, socklen_t len) {
    tcp::endpoint ep;
    // Copies at most the endpoint's capacity; a longer address is cut to that size.
    std::size_t n = std::min<std::size_t>(len, ep.capacity());
    std::memcpy(ep.data(), sa, n);
    ep.resize(n);
    return ep;
}

// A dual-stack listener sees IPv4 clients as mapped IPv6 addresses.
std::string endpointText(const tcp::endpoint& ep) {
    return platform::net::endpointText(platform::net::unmapped(ep.address()), ep.port());
}

void setKeepAlive(int fd) {
    // Keepalive probes start after 15 idle seconds and repeat every 15 seconds.
    int one = 1, secs = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// OPTIONS "*": answered by the server itself.
Task<void> serveOptions(Context& c) {
    c.setHeader("Content-Length", "0");
    if (c.contentLength() != 0) {
        std::size_t got = 0;
        // Drains the body until it ends or more than maxOptionsBody bytes have come; a longer body
        // is left unread, so the connection closes after the reply.
        while (got <= maxOptionsBody) {
            auto piece = co_await c.readBody();
            if (!piece || piece->empty()) break;
            got += piece->size();
        }
        if (got > maxOptionsBody) c.exchange().closeAfterReply();
    }
}

std::string expectationFailed(const Request& r) {
    return fmt::format("{} 417 Expectation Failed\r\nConnection: close\r\nDate: {}\r\nContent-Length: 0\r\n\r\n",
                       r.major == 1 && r.minor == 0 ? "HTTP/1.0" : "HTTP/1.1",
                       platform::clock::cachedHTTPDate(std::time(nullptr)));
}

}  // namespace

Task<void> serveConnection(Conn& conn, const Router& router) {
    setKeepAlive(conn.fd);
    auto peerEp = endpointOf(&conn.peer.addr.sa, conn.peer.len);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(conn.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) co_return;
    auto localEp = endpointOf(reinterpret_cast<const sockaddr*>(&ss), len);
    std::string peer = endpointText(peerEp), local = endpointText(localEp), client = platform::net::unmapped(peerEp.address()).to_string();

    std::string buf;
    std::size_t pos = 0;
    for (;;) {
        // Idle: no buffer until the next bytes are there.
        if (pos == buf.size()) {
            // A buffer grown beyond idleReadChunk is freed rather than kept while the connection
            // is idle.
            if (buf.capacity() > idleReadChunk) std::string().swap(buf);
            buf.clear();
            pos = 0;
            co_await conn.waitReadable();
            buf.resize(idleReadChunk);
            auto io = co_await conn.readSome(buf.data(), idleReadChunk);
            buf.resize(io.n);
            // A zero-byte read means the peer closed.
            if (io.n == 0) co_return;
        }
        HeadReader reader;
        platform::Result<std::optional<Head>> head;
        for (;;) {
            head = reader.read(std::string_view(buf).substr(pos));
            if (!head || *head) break;
            // The reader's offsets count from buf[pos], so dropping the consumed prefix and
            // resetting pos keeps them on the same bytes.
            if (pos > 0) {
                buf.erase(0, pos);
                pos = 0;
            }
            // Nothing more there yet and little held (empty lines behind the
            // last request, say): wait like an idle connection, without the
            // room for the next read.
            if (!conn.readReady && buf.size() <= idleReadChunk) buf.shrink_to_fit();
            co_await conn.waitReadable();
            std::size_t old = buf.size();
            // The cap keeps buf within maxHeadBytes + 1 bytes; a head that would need more is
            // refused by the reader first.
            std::size_t want = std::min(headReadChunk, maxHeadBytes + 1 - old);
            buf.resize(old + want);
            auto io = co_await conn.readSome(buf.data() + old, want);
            buf.resize(old + io.n);
            if (io.n == 0) co_return;
        }
        if (!head) {
            const platform::Error& refusal = head.error();
            std::string reply = cannedReply(refusal);
            int err = co_await conn.sendAll(reply.data(), reply.size());
            // After a too-large head, the write side is shut and the task waits 500 ms before
            // returning, giving the reply time to reach the client while its unread input is still
            // pending.
            if (!err && refusal.code == HeadTooLarge) {
                ::shutdown(conn.fd, SHUT_WR);
                co_await conn.worker.sleep(std::chrono::milliseconds(500));
            }
            co_return;
        }
        Request& request = (*head)->request;
        // pos now points at the first body byte or at the start of the next request.
        pos += (*head)->consumed;
        if (request.expectationFailed) {
            std::string reply = expectationFailed(request);
            co_await conn.sendAll(reply.data(), reply.size());
            co_return;
        }

        bool keep;
        {
            // The Exchange holds buf and pos by reference, so its body reads move this loop's pos;
            // its scope ends before the loop reuses buf.
            detail::Exchange ex(conn, buf, pos, std::move(request), peer, local, client);
            Context c(ex);
            if (ex.request().method == "OPTIONS" && ex.request().target == "*") co_await serveOptions(c);
            else co_await router.handle(c);
            co_await ex.finish();
            keep = ex.keepsConnection();
        }
        if (!keep) co_return;
    }
}

}  // namespace httpd
