#pragma once
// One request and its reply on a connection: the request body as the
// handler reads it, the reply as the handler writes it, and the run of the
// stage chain. Context is the handlers' view of it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/httpd/chunked.h"
#include "platform/httpd/head.h"
#include "platform/httpd/httpd.h"
#include "platform/httpd/loop.h"
#include "platform/httpd/reply.h"
#include "platform/httpd/task.h"

namespace httpd::detail {

class Exchange {
public:
    // buf and pos are the connection's read buffer and how far it has been
    // consumed; peer, local and client live as long as the connection.
    Exchange(Conn& conn, std::string& buf, std::size_t& pos, Request req, const std::string& peer,
             const std::string& local, const std::string& client);

    const Request& request() const { return req_; }
    const std::string& client() const { return client_; }

    Task<platform::Result<std::string_view>> readBody();

    int status() const { return reply_.status; }
    int recordedStatus() const { return reply_.recordedStatus; }
    void setStatus(int code);
    void setHeader(const std::string& name, std::string value);
    bool hasHeader(const std::string& name) const;
    void commit() { reply_.committed = true; }
    bool committed() const { return reply_.committed; }
    Task<void> write(std::string_view body);

    // The chain the next call of next() walks.
    void useChain(const std::vector<Handler>& chain) { chain_ = &chain; }
    Task<void> next(Context& c);
    void abort() { aborted_ = true; }
    bool aborted() const { return aborted_; }
    void recordError(std::string text, RecordedError::Kind kind) { errors_.push_back({std::move(text), kind}); }
    const std::vector<RecordedError>& errors() const { return errors_; }

    // The reply carries "Connection: close" and the connection ends after it.
    void closeAfterReply() {
        closeAfter_ = true;
        reply_.forceCloseHeader = true;
    }
    // After the chain: what remains of the reply.
    Task<void> finish();
    // After finish: whether the connection may carry the next request.
    bool keepsConnection() const { return !closeAfter_ && !broken_; }

private:
    ClientConnectionError connectionError(int err, std::string_view op) const;
    Task<int> send(std::string_view data) { return conn_.sendAll(data.data(), data.size()); }
    Task<int> readMore();
    Task<void> settleUnreadBody();
    Task<void> sendOrThrow(std::string_view data);
    Task<void> sendPiece(std::string& out, std::string_view held, std::string_view body);
    Task<void> sendHeader(std::string_view held, std::string_view body, bool handlerDone);

    Conn& conn_;
    std::string& buf_;
    std::size_t& pos_;
    Request req_;
    const std::string &peer_, &local_, &client_;

    // Body state.
    std::uint64_t remaining_ = 0;
    ChunkedDecoder chunks_;
    bool bodyDone_ = false;
    bool bodyFailed_ = false;
    bool wroteContinue_ = false;
    std::uint64_t bodyRead_ = 0;
    std::uint64_t replyBytes_ = 0;  // body bytes the chain handed over

    // Reply state.
    ReplyState reply_;
    bool closeAfter_ = false;
    bool broken_ = false;  // the connection failed: send nothing more

    // Chain.
    const std::vector<Handler>* chain_ = nullptr;
    int index_ = -1;
    bool aborted_ = false;
    std::vector<RecordedError> errors_;
};

}  // namespace httpd::detail
