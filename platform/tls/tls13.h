#pragma once
// The TLS 1.3 handshake after ServerHello: EncryptedExtensions, an optional
// CertificateRequest, Certificate, CertificateVerify and Finished under the
// handshake keys; then the client's Finished and the application keys.
#include "platform/tls/handshake.h"

namespace platform::tls {

// What the server's CertificateVerify signs (RFC 8446 section 4.4.3).
crypto::Buffer serverSignedContent(crypto::Bytes transcriptHash);

// The keys change after ServerHello and after the server's Finished, so each
// must end its record (RFC 8446 section 5.1); a HelloRetryRequest, a
// ServerHello in form, is held to it as well.
Result<void> endsItsRecord(const Message& m);

class Tls13Handshake {
public:
    // With the ServerHello hashed: derives the handshake keys from the
    // shared secret. ccsSent: a change_cipher_spec already went out.
    Tls13Handshake(Context& ctx, crypto::Bytes shared, bool ccsSent);
    Result<void> onMessage(Context& ctx, const Message& m, crypto::Buffer& send);
    // A plaintext one is dropped (RFC 8446 section 5), one under the keys
    // refused.
    Result<void> onChangeCipherSpec(bool isProtected);
    bool done() const { return state_ == State::Done; }

private:
    enum class State { EncryptedExtensions, CertificateOrRequest, Certificate, CertificateVerify, Finished, Done };
    Result<void> readCertificate(Context& ctx, crypto::Bytes body);
    Result<void> doCertificateVerify(Context& ctx, crypto::Bytes body);
    Result<void> doFinished(Context& ctx, const Message& m, crypto::Buffer& send);

    State state_ = State::EncryptedExtensions;
    bool ccsSent_;
    bool certRequested_ = false;
    crypto::Buffer certRequestContext_;
    crypto::Buffer handshakeSecret_, clientSecret_, serverSecret_;
};

}  // namespace platform::tls
