#include "agent_side/pagent.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "platform/clock/clock.h"
#include "platform/logx/logx.h"

namespace pagent {

namespace logx = platform::logx;

boost::asio::awaitable<void> OpenConnections::closeAll() {
    while (!closers_.empty()) {
        Close close = std::move(closers_.back());
        closers_.pop_back();
        try {
            co_await close();
        } catch (...) {
            // a close error is of no interest once the reply is out
        }
    }
}

boost::asio::awaitable<void> checkCerts(httpd::Context& c) {
    logx::info(c.contentLength());
    CheckCertsRequestBinder binder;
    auto request = co_await httpd::bindBody(c, binder);
    if (!request) {
        co_await c.renderJSON(400, std::string(R"({"status":"BadRequest"})"));
        co_return;
    }
    logx::info(logText(*request));

    CheckCertsResponse resp;
    resp.ServerTime = platform::clock::now();
    OpenConnections open;
    // Each endpoint is probed here, one after another; probes that succeed
    // add their connection to `open`.

    platform::Result<std::string> body;
    try {
        body = toJson(resp);
    } catch (const std::exception& e) {
        body = platform::fail(e.what());
    }
    std::exception_ptr failure;
    try {
        co_await c.renderJSON(200, std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await open.closeAll();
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

void dumpAndExit(int sig) {
    std::string report = std::string(signalText(sig)) + "\n\n";
    report += httpd::stackText(1);
    httpd::writeAll(2, report);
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
}

}  // namespace pagent

#ifndef PAGENT_LIBRARY_ONLY
int main() {
    pagent::installSignalHandlers();
    httpd::setModeFromEnvironment();
    httpd::Router router = pagent::setupRouter();
    httpd::run(router, ":5000");
    // Serving only ends when it fails: report that to the supervisor.
    return 1;
}
#endif
