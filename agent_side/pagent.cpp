#include "agent_side/pagent.h"

#include <exception>
#include <string>

#include "agent_side/probe.h"
#include "platform/clock/clock.h"
#include "platform/logx/logx.h"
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
        auto body = toJson(resp);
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

}  // namespace pagent
