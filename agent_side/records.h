#pragma once
// The service's request and reply records, binding a request body into
// CheckCertsRequest and writing CheckCertsResponse.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/reader.h"
#include "platform/clock/time.h"
#include "platform/error.h"

namespace pagent {

struct CheckCertsRequestHostPort {
    std::string Host;  // "host"
    std::string Port;  // "port"
    bool operator==(const CheckCertsRequestHostPort&) const = default;
};

struct CheckCertsRequest {
    std::map<std::string, CheckCertsRequestHostPort> Ports;  // "ports"
};

struct CheckCertsResponseHostPortCertInfo {
    std::string ErrorMsg;                // "errorMsg", left out when empty
    std::string CertInfo;                // "certInfo", left out when empty
    platform::clock::Time NotBefore;     // "notBefore"
    platform::clock::Time NotAfter;      // "notAfter"
    bool IsCA = false;                   // "isCA"
    std::string Issuer;                  // "issuer", left out when empty
    std::string Subject;                 // "subject", left out when empty
};

struct CheckCertsResponseHostPort {
    std::string Host;      // "host", left out when empty
    std::string Port;      // "port", left out when empty
    std::string Status;    // "status", left out when empty
    std::string ErrorMsg;  // "errorMsg", left out when empty
    std::vector<CheckCertsResponseHostPortCertInfo> Certs;  // "certs", always an array
};

struct CheckCertsResponse {
    std::string Status;                // "status", always written
    platform::clock::Time ServerTime;  // "serverTime"
    std::map<std::string, CheckCertsResponseHostPort> Ports;  // "ports", always an object
};

enum class Feed { NeedMore, Done, Failed };

// Binds a request body fed in chunks as it arrives. Only the first JSON
// value is read; memory grows with the bound record, not with the body.
class CheckCertsRequestBinder {
public:
    CheckCertsRequestBinder();
    ~CheckCertsRequestBinder();
    CheckCertsRequestBinder(const CheckCertsRequestBinder&) = delete;
    CheckCertsRequestBinder& operator=(const CheckCertsRequestBinder&) = delete;

    // NeedMore: feed the next chunk (or call finish at the body's end).
    // Done: the first value is complete; bytes after it are not needed.
    // Failed: the body cannot bind; stop reading.
    Feed feed(platform::bytes::Bytes chunk);
    // Bytes of the last chunk that belonged to the value (all of it unless
    // the value ended inside the chunk).
    std::size_t consumed() const;
    // At the body's end or after Done. An empty body does not bind.
    platform::Result<CheckCertsRequest> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Binds a whole body at once.
platform::Result<CheckCertsRequest> bindCheckCertsRequest(std::string_view body);

// The reply body: compact, no trailing line feed. Fails when a time lies
// outside years 0..9999.
platform::Result<std::string> toJson(const CheckCertsResponse& resp);

// The request's text form in the application log: &{map[key:{host port} ...]}
std::string logText(const CheckCertsRequest& req);

}  // namespace pagent
