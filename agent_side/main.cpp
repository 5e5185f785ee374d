// The process: signal dispositions, then serving the one route on :5000.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdint>
#include <cstring>

#include "agent_side/pagent.h"
#include "platform/httpd/httpd.h"
#include "platform/net/dial.h"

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

// Quit and abort dump the stack and exit 2, fault signals likewise; the
// listed others and SIGPIPE are ignored (a broken standard stream still
// ends the process by SIGPIPE); SIGTERM takes its default action; SIGINT
// and SIGHUP keep theirs.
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

// A supervisor or shell may start the process with signals blocked; a
// blocked signal would stay pending for ever instead of taking the action
// set above. Called before any thread exists, so every thread inherits the
// cleared mask. An inherited ignore is a disposition, not a mask, and stays.
void unblockHandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGQUIT, SIGABRT, SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV,
                    SIGSTKFLT, SIGSYS})
        sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int main() {
    // Buffers of a megabyte and more (a long host, a long reply) are mapped
    // on their own and go back to the system when freed. Left to itself,
    // glibc raises this threshold after the first such buffer is freed and
    // keeps later ones in heaps that it never hands back.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    installSignalHandlers();
    unblockHandledSignals();
    // A request may hold one connection per endpoint it names.
    platform::net::raiseOpenFileLimit();
    httpd::setModeFromEnvironment();
    httpd::Router router = pagent::setupRouter();
    httpd::run(router, ":5000");
    // Serving only ends when it fails: report that to the supervisor.
    return 1;
}
