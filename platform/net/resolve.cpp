/*
 * Resolves a name with c-ares on the calling coroutine's executor. Each resolve call builds a
 * channel whose socket-state callback mirrors c-ares' sockets into a private epoll set. The call
 * then waits on that epoll descriptor through asio, racing it against a timer from ares_timeout,
 * and hands ready descriptors to ares_process_fd until onAddrInfo marks the LookupState done. Name
 * servers set through testing::setNameServers are read under a mutex at the start of each look-up.
 * Errors name the look-up, plus the server whose socket last became readable when one is known.
 */
#include "platform/net/resolve.h"

#include "platform/bytes/ascii.h"
#include "platform/net/address.h"
#include "platform/net/endpoint.h"

#include <ares.h>
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/testing.h"

namespace platform::net {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Guards testServers, which setNameServers may write from any thread while look-ups read it.
std::mutex serversMutex;
std::string testServers;

// Returns a copy, so the lock is released before the channel is set up.
std::string currentTestServers() {
    std::lock_guard lock(serversMutex);
    return testServers;
}

// What one look-up's callbacks share with its loop.
struct LookupState {
    // The epoll set that onSocketState keeps in step with c-ares' sockets.
    int epollFd = -1;
    // Set by onAddrInfo; the wait loop in resolve runs until this is true.
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<asio::ip::address> addresses;
};

// c-ares calls this whenever its interest in a socket changes. When both flags are zero, the
// socket is dropped from the set. Otherwise MOD is tried first and ADD is used on ENOENT, so the
// first report of a socket registers it and later reports update it.
void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* state = static_cast<LookupState*>(data);
    epoll_event ev{};
    ev.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (ev.events == 0) {
        epoll_ctl(state->epollFd, EPOLL_CTL_DEL, fd, nullptr);
    } else if (epoll_ctl(state->epollFd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
        epoll_ctl(state->epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
}

// Sets done before looking at result, so the loop stops even when c-ares gives no result.
// Addresses keep c-ares' node order. IPv4-mapped IPv6 addresses are stored as IPv4, the IPv6 scope
// id is kept, and nodes of other families are skipped.
void onAddrInfo(void* data, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* state = static_cast<LookupState*>(data);
    state->done = true;
    state->status = status;
    if (result == nullptr) return;
    for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
            state->addresses.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (n->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
            asio::ip::address_v6 v6(bytes, sin6->sin6_scope_id);
            if (v6.is_v4_mapped())
                state->addresses.push_back(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
            else
                state->addresses.push_back(v6);
        }
    }
    // The result list belongs to the callback and is freed after its addresses are copied.
    ares_freeaddrinfo(result);
}

// "ip:port" of the name server behind a c-ares socket, without a zone.
std::optional<std::string> peerOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // A socket with no peer, or one of another family, gives nullopt, and the error then names no
    // server.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        return endpointText(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), bytes.begin());
        // The scope id is not passed, so the text carries no zone.
        return endpointText(asio::ip::address_v6(bytes), ntohs(sin6->sin6_port));
    }
    return std::nullopt;
}

// Maps a c-ares status to a short cause; for example ARES_ENODATA also reads "no such host". Any
// other status uses ares_strerror with its first letter lowered.
std::string reasonFor(int status) {
    switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
        return "no such host";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_ENOTIMP:
        return "server misbehaving";
    case ARES_ETIMEOUT:
        return kTimeoutText;
    case ARES_ECONNREFUSED:
        return "connection refused";
    default:
        return bytes::lowerFirst(ares_strerror(status));
    }
}

// Channel calls ares_destroy when it goes out of scope, including on every early co_return.
struct ChannelCloser {
    void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelCloser>;

}  // namespace

namespace testing {
// Affects only look-ups that start afterwards, since each look-up reads the list once when it
// builds its channel.
void setNameServers(std::string csv) {
    std::lock_guard lock(serversMutex);
    testServers = std::move(csv);
}
}  // namespace testing

asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string name,
                                                                 std::chrono::steady_clock::time_point deadline) {
    // ares_library_init runs once per process. Its status is kept, so every later call fails the
    // same way if it failed.
    static std::once_flag libraryOnce;
    static int libraryStatus = ARES_SUCCESS;
    std::call_once(libraryOnce, [] { libraryStatus = ares_library_init(ARES_LIB_INIT_ALL); });
    auto lookupError = [&name](std::string_view reason, const std::optional<std::string>& server) {
        constexpr std::string_view lookup = "lookup ", on = " on ", colon = ": ";
        // Sized once: the name may be as long as a request.
        std::string text;
        text.reserve(lookup.size() + name.size() + (server ? on.size() + server->size() : 0) + colon.size() +
                     reason.size());
        text.append(lookup).append(name);
        if (server) text.append(on).append(*server);
        text.append(colon).append(reason);
        return fail(std::move(text));
    };
    if (libraryStatus != ARES_SUCCESS) co_return lookupError(reasonFor(libraryStatus), std::nullopt);
    // c-ares takes a C string: a NUL would make it look up a shorter name.
    if (name.find('\0') != std::string::npos) co_return lookupError(reasonFor(ARES_EBADNAME), std::nullopt);

    auto ex = co_await asio::this_coro::executor;
    // Declared before the channel: ares_destroy reports its sockets' closing
    // through onSocketState, which needs both.
    LookupState state;
    // Close-on-exec, so the descriptor is not inherited by child processes.
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) co_return lookupError(std::strerror(errno), std::nullopt);
    // readiness takes ownership of epollFd and closes it when it is destroyed. The epoll
    // descriptor turns readable once any socket registered in it is ready.
    asio::posix::stream_descriptor readiness(ex, epollFd);
    // Set before any c-ares call that can open a socket, so the callback always finds a valid
    // epoll set.
    state.epollFd = epollFd;

    ares_options options{};
    options.sock_state_cb = onSocketState;
    options.sock_state_cb_data = &state;
    int mask = ARES_OPT_SOCK_STATE_CB;
    // An absolute name ("host.") is looked up as is, without the search list;
    // c-ares would otherwise miss it in /etc/hosts.
    std::string absolute;
    const char* query = name.c_str();
    // "host." is looked up as "host" with ARES_FLAG_NOSEARCH. A lone "." is left unchanged because
    // of the size check.
    if (name.size() > 1 && name.back() == '.') {
        absolute = name.substr(0, name.size() - 1);
        query = absolute.c_str();
        options.flags = ARES_FLAG_NOSEARCH;
        mask |= ARES_OPT_FLAGS;
    }
    ares_channel raw = nullptr;
    int status = ares_init_options(&raw, &options, mask);
    if (status != ARES_SUCCESS) co_return lookupError(reasonFor(status), std::nullopt);
    // Declared after readiness and state, so it is destroyed first and ares_destroy's callbacks
    // still find both.
    Channel channel(raw);
    // A non-empty test list replaces the configured servers for this channel only.
    if (std::string servers = currentTestServers(); !servers.empty()) {
        status = ares_set_servers_ports_csv(channel.get(), servers.c_str());
        if (status != ARES_SUCCESS) co_return lookupError(reasonFor(status), std::nullopt);
    }

    ares_addrinfo_hints hints{};
    // AF_UNSPEC asks for addresses of both families.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // When no network query is needed, the callback can run before this returns, and then the loop
    // below does not run at all.
    ares_getaddrinfo(channel.get(), query, nullptr, &hints, onAddrInfo, &state);

    std::optional<std::string> answeredBy;
    asio::steady_timer wake(ex);
    while (!state.done) {
        auto now = std::chrono::steady_clock::now();
        // A passed deadline returns the bare timeout text, without the "lookup NAME" prefix used
        // by the other errors.
        if (now >= deadline) co_return fail(kTimeoutText);
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        // Converts the remaining time to a timeval cap, e.g. 250300 µs becomes {0, 250300}.
        timeval most{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        timeval next{};
        // Returns the shorter of the cap and c-ares' own next retry time.
        timeval* wait = ares_timeout(channel.get(), &most, &next);
        wake.expires_after(std::chrono::seconds(wait->tv_sec) + std::chrono::microseconds(wait->tv_usec));

        // Wakes when any c-ares socket is ready (the epoll descriptor becomes readable) or when
        // the timer fires; the other wait is cancelled.
        co_await (readiness.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                  wake.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Returns at once on cancellation; leaving scope destroys the channel, which closes its
        // sockets.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return fail(kCanceledText);

        epoll_event events[16];
        // A non-blocking poll that collects up to 16 ready sockets. Sockets still ready after this
        // pass are reported again on the next one, because the entries are added without EPOLLET.
        int n = epoll_wait(epollFd, events, 16, 0);
        if (n <= 0) {
            // With no ready socket, the timer woke the loop. Passing both descriptors as bad lets
            // c-ares handle its timeouts and retries.
            ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            continue;
        }
        // Stops after the callback has fired, so no socket is handed to c-ares once the result is
        // in.
        for (int i = 0; i < n && !state.done; ++i) {
            int fd = events[i].data.fd;
            // Errors and hang-ups are passed as readable, so c-ares reads the socket and sees the
            // failure.
            bool readable = (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
            if (readable)
                if (auto peer = peerOf(fd)) answeredBy = std::move(peer);
            ares_process_fd(channel.get(), readable ? fd : ARES_SOCKET_BAD,
                            (events[i].events & EPOLLOUT) ? fd : ARES_SOCKET_BAD);
        }
    }
    if (state.status == ARES_SUCCESS && !state.addresses.empty()) co_return std::move(state.addresses);
    // A success with no addresses is reported as not found.
    int failure = state.status == ARES_SUCCESS ? ARES_ENOTFOUND : state.status;
    // c-ares reports a look-up whose sources all missed without any name
    // server ("hosts: files") as refused; it is a missing name.
    if (failure == ARES_ECONNREFUSED && !answeredBy) failure = ARES_ENOTFOUND;
    co_return lookupError(reasonFor(failure), answeredBy);
}

}  // namespace platform::net
