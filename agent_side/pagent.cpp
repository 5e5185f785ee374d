#include "agent_side/pagent.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "agent_side/probe.h"
#include "platform/clock/clock.h"
#include "platform/logx/logx.h"
#include "platform/net/dial.h"
#include "platform/x509/x509.h"
#include "scrivlet/scrivlet.h"

namespace pagent {

namespace logx = platform::logx;

boost::asio::awaitable<void> OpenConnections::closeAll() {
    while (!sessions_.empty()) {
        platform::tls::Session session = std::move(sessions_.back());
        sessions_.pop_back();
        try {
            co_await session.close();
        } catch (...) {
            // a close error is of no interest once the reply is out
        }
    }
}

namespace {

constexpr std::string_view connectionFailed = "TLS connection failed: ";
constexpr std::string_view parsingFailed = "TLS parsing failed: ";

CheckCertsResponseHostPortCertInfo certInfoFor(const platform::x509::Certificate& cert) {
    CheckCertsResponseHostPortCertInfo ci;
    auto result = scrivlet::CertificateText(cert);
    if (!result) {
        ci.ErrorMsg = std::string(parsingFailed) + result.error().message;
        logx::warning(result.error().message);
        return ci;
    }
    logx::info(*result);
    ci.CertInfo = std::move(*result);
    ci.NotAfter = cert.notAfter;
    ci.NotBefore = cert.notBefore;
    ci.Issuer = platform::x509::distinguishedNameString(cert.issuer);
    ci.Subject = platform::x509::distinguishedNameString(cert.subject);
    ci.IsCA = cert.isCA;
    return ci;
}

// The endpoints one after another; each probe runs to its end even when the
// client has gone, and successful ones stay open in `open`. Each entry of
// the request moves into the reply once probed: keys and hosts may be as
// long as the request, and are not held twice.
boost::asio::awaitable<void> probeAll(CheckCertsRequest& request, const platform::tls::Config& cfg,
                                      CheckCertsResponse& resp, OpenConnections& open) {
    while (!request.Ports.empty()) {
        auto entry = request.Ports.extract(request.Ports.begin());
        CheckCertsRequestHostPort& endpoint = entry.mapped();
        auto conn = co_await probeEndpoint(endpoint.Host, endpoint.Port, cfg);
        CheckCertsResponseHostPort portResp;
        portResp.Host = std::move(endpoint.Host);
        portResp.Port = std::move(endpoint.Port);
        if (!conn) {
            portResp.Status = "ConnectionError";
            std::string& cause = conn.error().message;
            portResp.ErrorMsg.reserve(connectionFailed.size() + cause.size());
            portResp.ErrorMsg.append(connectionFailed).append(cause);
            std::string().swap(cause);
            logx::warning(portResp.ErrorMsg);
            resp.Ports.insert_or_assign(std::move(entry.key()), std::move(portResp));
            continue;
        }
        const platform::tls::Session& session = open.add(std::move(*conn));
        for (const auto& cert : session.chain()) portResp.Certs.push_back(certInfoFor(cert));
        resp.Ports.insert_or_assign(std::move(entry.key()), std::move(portResp));
    }
}

}  // namespace

httpd::Task<void> checkCerts(httpd::Context& c) {
    logx::info(c.contentLength());
    CheckCertsRequestBinder binder;
    auto request = co_await httpd::bindBody(c, binder);
    if (!request) {
        co_await c.renderJSON(400, std::string(R"({"status":"BadRequest"})"));
        co_return;
    }
    logx::info(logText(*request));

    const platform::tls::Config cfg;  // verification off, defaults otherwise
    CheckCertsResponse resp;
    resp.ServerTime = platform::clock::now();
    OpenConnections open;
    // The connections are closed after the reply, also when a probe or the
    // reply throws.
    std::exception_ptr failure;
    try {
        // Probing is Asio work; a request without endpoints has none.
        if (!request->Ports.empty()) co_await httpd::awaitAsio(probeAll(*request, cfg, resp, open));
        platform::Result<std::string> body;
        try {
            body = toJson(resp);
        } catch (const std::exception& e) {
            body = platform::fail(e.what());
        }
        // The encoded reply holds all of it now.
        resp.Ports.clear();
        co_await c.renderJSON(200, std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    if (open.size() > 0) co_await httpd::awaitAsio(open.closeAll());
    if (failure) std::rethrow_exception(failure);
}

httpd::Router setupRouter() {
    httpd::Router r = httpd::Router::withDefaultStages();
    r.post("/check-certificates", "pagent::checkCerts", checkCerts);
    return r;
}

namespace {

const char* signalText(int sig) {
    switch (sig) {
    case SIGQUIT: return "SIGQUIT: quit";
    case SIGABRT: return "SIGABRT: abort";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGTRAP: return "SIGTRAP: trace trap";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGSTKFLT: return "SIGSTKFLT: stack fault";
    case SIGSYS: return "SIGSYS: bad system call";
    default: return "signal";
    }
}

// Runs in a signal handler: no allocation, no locks; raw frame addresses.
void dumpAndExit(int sig) {
    const char* text = signalText(sig);
    (void)!::write(2, text, std::strlen(text));
    (void)!::write(2, "\n\n", 2);
    void* frames[64];
    std::size_t n = boost::stacktrace::safe_dump_to(0, frames, sizeof frames);
    for (std::size_t i = 0; i < n && frames[i]; ++i) {
        char line[32] = "?? (0x";
        std::size_t len = 6;
        auto v = reinterpret_cast<std::uintptr_t>(frames[i]);
        char digits[16];
        int d = 0;
        do {
            digits[d++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        while (d) line[len++] = digits[--d];
        line[len++] = ')';
        line[len++] = '\n';
        (void)!::write(2, line, len);
    }
    _exit(2);
}

void ignore(int) {}

}  // namespace

void installSignalHandlers() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = dumpAndExit;
    for (int sig : {SIGQUIT, SIGABRT, SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSTKFLT, SIGSYS})
        sigaction(sig, &sa, nullptr);
    // A handler rather than SIG_IGN, so that child processes would start
    // with the default dispositions.
    sa.sa_handler = ignore;
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGURG, SIGWINCH})
        sigaction(sig, &sa, nullptr);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaction(sig, &sa, nullptr);
    // A socket write then fails with EPIPE instead; a standard stream whose
    // reader has gone still ends the process by SIGPIPE (the log's writer
    // raises it).
    sigaction(SIGPIPE, &sa, nullptr);
    // Termination ends the process even when it was ignored at start; only
    // an inherited ignore of SIGINT and SIGHUP is kept.
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace pagent

#ifndef PAGENT_LIBRARY_ONLY
int main() {
    // Buffers of a megabyte and more (a long host, a long reply) are mapped
    // on their own and go back to the system when freed. Left to itself,
    // glibc raises this threshold after the first such buffer is freed and
    // keeps later ones in heaps that it never hands back.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    pagent::installSignalHandlers();
    // A request may hold one connection per endpoint it names.
    platform::net::raiseOpenFileLimit();
    httpd::setModeFromEnvironment();
    httpd::Router router = pagent::setupRouter();
    httpd::run(router, ":5000");
    // Serving only ends when it fails: report that to the supervisor.
    return 1;
}
#endif
