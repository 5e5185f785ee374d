// Arbitrary bytes into parseCertificate and, when they parse, through the
// renderer and the name strings, as the handler does for each presented
// certificate. A parsed certificate may be refused only for what the
// renderer itself does not show (the key kind, a Netscape comment, a text
// over its cap); its text must stay linear in the size of the DER.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/x509/oids.h"
#include "platform/x509/x509.h"
#include "scrivlet/scrivlet.h"

namespace {

namespace x509 = platform::x509;

void check(bool ok) {
    if (!ok) std::abort();
}

// Far above what the renderer's own cap lets through, far below the
// square of any input libFuzzer makes.
constexpr std::size_t textSlack = 128 * 1024;
constexpr std::size_t textPerDERByte = 64;

bool hasExtension(const x509::Certificate& cert, x509::ExtensionKind kind) {
    for (const x509::Extension& ext : cert.extensions)
        if (x509::extensionKind(ext.id) == kind) return true;
    return false;
}

bool renderedKey(x509::PublicKeyAlgorithm a) {
    return a == x509::PublicKeyAlgorithm::RSA || a == x509::PublicKeyAlgorithm::DSA ||
           a == x509::PublicKeyAlgorithm::ECDSA;
}

}  // namespace

// The renderer names the local zone for times that carry an offset: one
// with summer time, so that both of its offsets can match. It is settled at
// its first use, which comes after this.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "Europe/Berlin", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cert = x509::parseCertificate(platform::bytes::Bytes(data, size));
    if (!cert) return 0;
    auto text = scrivlet::CertificateText(*cert);
    if (!text) {
        const std::string_view m = text.error().message;
        const bool extensionsShown = cert->version == 3 && !cert->extensions.empty();
        check((m == "scrivlet: Unknown public key type" && !renderedKey(cert->publicKeyAlgorithm)) ||
              (m == "scrivlet: Error parsing OID 2.16.840.1.113730.1.13" && extensionsShown &&
               hasExtension(*cert, x509::ExtensionKind::NetscapeComment)) ||
              (m == "scrivlet: Certificate text too long" && extensionsShown));
        return 0;
    }
    check(text->starts_with("Certificate:\n") && text->ends_with("\n"));
    check(text->size() <= textSlack + textPerDERByte * size);
    (void)x509::distinguishedNameString(cert->issuer);
    (void)x509::distinguishedNameString(cert->subject);
    return 0;
}
