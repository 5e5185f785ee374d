/*
 * Matches POST requests to registered routes by exact path. post copies the stages registered so
 * far and appends the handler, so a stage added later does not reach routes posted before it.
 * handle runs the matching chain through Context::next, answers a path with one extra trailing
 * slash by a 307 redirect, and otherwise runs the bare stages with 404 preset, writing the
 * not-found body only if nothing committed and the status is still 404.
 */
#include <fmt/format.h>

#include "platform/httpd/exchange.h"
#include "platform/httpd/httpd.h"

namespace httpd {

namespace {

constexpr std::string_view notFoundBody = "404 page not found";

// Each byte at or above 0x80 becomes "%" and two lowercase hex digits, e.g. 0xc3 becomes "%c3";
// ASCII bytes are kept as they are.
std::string hexEscapeNonASCII(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x80) out += fmt::format("%{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

// Location of the trailing-slash redirect: built from the request target
// alone, never from header fields.
std::string redirectLocation(const Request& r, std::string_view path) {
    std::string loc;
    // The location is absolute only when the request target itself carried scheme and authority;
    // otherwise it is a path.
    if (!r.scheme.empty() && !r.authority.empty()) loc = r.scheme + "://" + r.authority;
    loc += path;
    // hasQuery keeps a bare "?" when the query is present but empty.
    if (r.hasQuery) loc += "?" + r.rawQuery;
    return hexEscapeNonASCII(loc);
}

}  // namespace

// Logger and recovery come first in every route posted afterwards, since post copies the stages.
Router Router::withDefaultStages() {
    debugPrint("[WARNING] Creating an httpd::Router instance with the Logger and Recovery middleware already attached.\n\n");
    debugPrint("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
               " - using env:\texport HTTPD_MODE=release\n"
               " - using code:\thttpd::setMode(httpd::ReleaseMode)\n\n");
    Router r;
    r.use(logger());
    r.use(recovery());
    return r;
}

void Router::use(Handler stage) { stages_.push_back(std::move(stage)); }

void Router::post(const std::string& path, const std::string& name, Handler handler) {
    // The route's chain is a snapshot of stages_ at this moment, followed by the handler.
    Route route{path, stages_};
    route.chain.push_back(std::move(handler));
    debugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)\n", "POST", path, name, route.chain.size()));
    routes_.push_back(std::move(route));
}

Task<void> Router::handle(Context& c) const {
    const Request& r = c.request();
    for (const Route& route : routes_) {
        // Other methods never match or redirect, so they end in the 404 path below.
        if (r.method != "POST") continue;
        if (r.path == route.path) {
            c.exchange().useChain(route.chain);
            co_await c.next();
            co_return;
        }
        // E.g. route "/a" and request "/a/" redirect to "/a"; 307 tells the client to repeat the
        // same method and body.
        if (r.path.size() == route.path.size() + 1 && r.path.starts_with(route.path) && r.path.back() == '/') {
            std::string loc = redirectLocation(r, route.path);
            c.setHeader("Location", loc);
            c.setStatus(307);
            // Committed without a body: later status and header changes are ignored, and the reply
            // goes out with an empty body.
            c.commit();
            debugPrint(fmt::format("redirecting request {}: {} --> {}", 307, route.path, loc));
            co_return;
        }
    }
    // The stages run with 404 preset so they see it; a stage may change it or write its own reply.
    c.exchange().useChain(stages_);
    c.setStatus(404);
    co_await c.next();
    // A stage that wrote or committed has answered; nothing is added.
    if (c.committed()) co_return;
    if (c.status() == 404) {
        c.setHeader("Content-Type", "text/plain");
        try {
            co_await c.write(notFoundBody);
        } catch (const ClientConnectionError& e) {
            debugPrint(fmt::format("cannot write message to writer during serve error: {}", e.what()));
        }
    } else {
        // The status was changed but nothing written: commit fixes it, and it goes out with an
        // empty body.
        c.commit();
    }
}

}  // namespace httpd
