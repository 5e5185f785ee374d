#pragma once
// The TLS 1.3 handshake after ServerHello: EncryptedExtensions, an optional
// CertificateRequest, Certificate, CertificateVerify and Finished under the
// handshake keys; then the client's Finished and the application keys.
#include "platform/tls/handshake.h"

namespace platform::tls {

// What the server's CertificateVerify signs (RFC 8446 section 4.4.3).
crypto::Buffer serverSignedContent(crypto::Bytes transcriptHash);

class Tls13Handshake {
public:
    // With the ServerHello hashed: derives the handshake keys from the
    // shared secret. ccsSent: a change_cipher_spec already went out.
    Tls13Handshake(Context& ctx, crypto::Bytes shared, bool ccsSent);
    Outcome onMessage(Context& ctx, const Message& m, crypto::Buffer& send);
    // The keys change after the server's Finished, so it must end its record.
    bool awaitsFinished() const { return state_ == State::Finished; }
    bool done() const { return state_ == State::Done; }

private:
    enum class State { EncryptedExtensions, CertificateOrRequest, Certificate, CertificateVerify, Finished, Done };
    Outcome doCertificateVerify(Context& ctx, crypto::Bytes body);
    Outcome doFinished(Context& ctx, const Message& m, crypto::Buffer& send);

    State state_ = State::EncryptedExtensions;
    bool ccsSent_;
    bool certRequested_ = false;
    crypto::Buffer certRequestContext_;
    crypto::Buffer handshakeSecret_, clientSecret_, serverSecret_;
};

}  // namespace platform::tls
