/*
 * Produces a signature over a message with a private key read from a PEM file, using libcrypto's
 * one-shot digest-sign calls, so a test can build the signatures a server would send.
 */
#pragma once
// Signatures made the way a server makes them, with a PEM key from the test's
// certificate directory.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <string>

#include "tests/support/build.h"

namespace build {

inline Buf sign(const std::string& keyFile, const EVP_MD* md, int padding, const Buf& msg) {
    FILE* f = std::fopen(keyFile.c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
    if (padding) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, padding);
        if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    std::size_t n = 0;
    // The first call only reports an upper bound on the size; the second writes the signature and
    // sets n to its real length, which can be shorter for ECDSA.
    EVP_DigestSign(ctx, nullptr, &n, msg.data(), msg.size());
    Buf sig(n);
    EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size());
    sig.resize(n);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
}

}  // namespace build
