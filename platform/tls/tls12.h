#pragma once
// The TLS 1.0-1.2 handshake after ServerHello: Certificate, an optional
// CertificateStatus, ServerKeyExchange, CertificateRequest, ServerHelloDone;
// then the client's flight, and the server's change_cipher_spec and Finished.
#include "platform/tls/handshake.h"

namespace platform::tls {

class Tls12Handshake {
public:
    Result<void> onMessage(Context& ctx, const Message& m, crypto::Buffer& send);
    // messagePending: part of a handshake message came before it.
    Result<void> onChangeCipherSpec(Context& ctx, bool messagePending);
    bool done() const { return state_ == State::Done; }

private:
    // What comes next, in the order RFC 5246 section 7.3 gives.
    enum class State {
        Certificate,
        CertificateStatus,   // optional, directly after Certificate
        ServerKeyExchange,   // the ECDHE suites only
        CertificateRequest,  // optional
        ServerHelloDone,
        ChangeCipherSpec,
        Finished,
        Done,
        // A CertificateRequest came where ServerKeyExchange belongs: the
        // parameters are missing, and no message after it is taken.
        NoServerKeyExchange,
    };
    Result<void> readCertificate(Context& ctx, crypto::Bytes body);
    Result<void> doServerKeyExchange(Context& ctx, crypto::Bytes body);
    Result<void> doServerHelloDone(Context& ctx, const Message& m, crypto::Buffer& send);
    Result<void> doFinished(Context& ctx, crypto::Bytes body);

    State state_ = State::Certificate;
    bool certRequested_ = false;
    std::uint16_t serverGroup_ = 0;
    crypto::Buffer serverKxPublic_;
    crypto::Buffer master_;
};

}  // namespace platform::tls
