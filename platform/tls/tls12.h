#pragma once
// The TLS 1.0-1.2 handshake after ServerHello: Certificate, an optional
// CertificateStatus, ServerKeyExchange, CertificateRequest, ServerHelloDone;
// then the client's flight, and the server's change_cipher_spec and Finished.
#include "platform/tls/handshake.h"

namespace platform::tls {

class Tls12Handshake {
public:
    Outcome onMessage(Context& ctx, const Message& m, crypto::Buffer& send);
    // messagePending: part of a handshake message came before it.
    Outcome onChangeCipherSpec(Context& ctx, bool messagePending);
    bool done() const { return state_ == State::Done; }

private:
    enum class State {
        Certificate,
        CertificateStatus,  // or anything ServerKeyExchange takes
        ServerKeyExchange,  // or CertificateRequest, ServerHelloDone
        ChangeCipherSpec,
        Finished,
        Done,
    };
    Outcome doServerKeyExchange(Context& ctx, crypto::Bytes body);
    Outcome doServerHelloDone(Context& ctx, crypto::Buffer& send);
    Outcome doFinished(Context& ctx, crypto::Bytes body);

    State state_ = State::Certificate;
    bool certRequested_ = false;
    std::uint16_t serverGroup_ = 0;  // 0 until ServerKeyExchange
    crypto::Buffer serverKxPublic_;
    crypto::Buffer master_;
};

}  // namespace platform::tls
