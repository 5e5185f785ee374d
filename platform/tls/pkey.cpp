/*
 * Turns a parsed X.509 public key into an OpenSSL EVP_PKEY through the parameter-builder API.
 * makePublicKey picks the key's variant and feeds its fields to a Builder, which collects named
 * parameters and keeps their bignums alive until build. fromParams converts the builder into an
 * OSSL_PARAM array and imports it as a public key through a key context cached per thread and per
 * type. Any failure along the way becomes an x509 refusal reading "cannot build <type> public
 * key".
 */
#include "platform/tls/pkey.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/x509/x509.h"

namespace platform::tls::crypto {

// The deleter that lets PKey own and free an EVP_PKEY.
void PKeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

namespace {

using x509::BigInt;
using x509::DsaPublicKey;
using x509::EcdsaPublicKey;
using x509::Ed25519PublicKey;
using x509::PublicKey;
using x509::RsaPublicKey;
using x509::refusal;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

std::unexpected<Error> cannotBuild(const char* type) {
    return refusal(std::string("cannot build ") + type + " public key");
}

Bignum toBignum(const BigInt& v) {
    const auto& m = v.magnitude();
    // Only the big-endian magnitude is converted; a null result from BN_bin2bn is caught by
    // Builder::bn.
    return Bignum(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr), BN_free);
}

// Key contexts are kept per thread and per type so that the key management
// is looked up once rather than for every key.
EVP_PKEY_CTX* keyContext(const char* type) {
    struct Ctxs {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> rsa{nullptr, EVP_PKEY_CTX_free},
            dsa{nullptr, EVP_PKEY_CTX_free}, ec{nullptr, EVP_PKEY_CTX_free}, ed{nullptr, EVP_PKEY_CTX_free};
    };
    thread_local Ctxs ctxs;
    // The slot is picked by the leading letters: "RSA", "DSA", "EC", and anything else, here
    // "ED25519", whose 'D' after the 'E' keeps it out of the EC slot.
    auto& slot = type[0] == 'R' ? ctxs.rsa : type[0] == 'D' ? ctxs.dsa : type[0] == 'E' && type[1] == 'C' ? ctxs.ec : ctxs.ed;
    // Created on first use; if creation fails the slot stays empty, fromParams reports
    // cannotBuild, and the next call tries again.
    if (!slot) slot.reset(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    return slot.get();
}

Result<PKey> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
    Params params(OSSL_PARAM_BLD_to_param(bld), OSSL_PARAM_free);
    EVP_PKEY_CTX* ctx = keyContext(type);
    EVP_PKEY* key = nullptr;
    // The context is reused, so fromdata_init must run again before every import.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return cannotBuild(type);
    }
    return PKey(key);
}

struct Builder {
    explicit Builder(const char* t) : type(t) {}
    const char* type;
    ParamBld bld{OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free};
    // OSSL_PARAM_BLD_push_BN keeps only a pointer, so each bignum must live until
    // OSSL_PARAM_BLD_to_param has run in build.
    std::vector<Bignum> keep;
    // Sticky: once a push fails, later pushes are skipped and build reports cannotBuild.
    bool ok = true;

    void bn(const char* name, const BigInt& v) {
        keep.push_back(toBignum(v));
        ok = ok && keep.back() && OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()) == 1;
    }
    void utf8(const char* name, const char* v) {
        // A size of 0 has OpenSSL take the string's length itself.
        ok = ok && OSSL_PARAM_BLD_push_utf8_string(bld.get(), name, v, 0) == 1;
    }
    void octets(const char* name, const void* p, std::size_t n) {
        ok = ok && OSSL_PARAM_BLD_push_octet_string(bld.get(), name, p, n) == 1;
    }
    Result<PKey> build() {
        // bld is null when OSSL_PARAM_BLD_new failed.
        if (!bld || !ok) return cannotBuild(type);
        return fromParams(type, bld.get());
    }
};

}  // namespace

Result<PKey> makePublicKey(const x509::PublicKey& key) {
    if (auto* rsa = std::get_if<RsaPublicKey>(&key)) {
        Builder b{"RSA"};
        b.bn(OSSL_PKEY_PARAM_RSA_N, rsa->n);
        // The exponent is held as an integer and is widened to a BigInt here.
        b.bn(OSSL_PKEY_PARAM_RSA_E, BigInt::fromInt64(rsa->e));
        return b.build();
    }
    if (auto* dsa = std::get_if<DsaPublicKey>(&key)) {
        Builder b{"DSA"};
        b.bn(OSSL_PKEY_PARAM_FFC_P, dsa->p);
        b.bn(OSSL_PKEY_PARAM_FFC_Q, dsa->q);
        b.bn(OSSL_PKEY_PARAM_FFC_G, dsa->g);
        b.bn(OSSL_PKEY_PARAM_PUB_KEY, dsa->y);
        return b.build();
    }
    if (auto* ec = std::get_if<EcdsaPublicKey>(&key)) {
        Builder b{"EC"};
        b.utf8(OSSL_PKEY_PARAM_GROUP_NAME, curveName(ec->curve));
        b.octets(OSSL_PKEY_PARAM_PUB_KEY, ec->point.data(), ec->point.size());
        return b.build();
    }
    if (auto* ed = std::get_if<Ed25519PublicKey>(&key)) {
        Builder b{"ED25519"};
        b.octets(OSSL_PKEY_PARAM_PUB_KEY, ed->key.data(), ed->key.size());
        return b.build();
    }
    // Reached only for a key variant with none of the four forms above.
    return refusal("no public key");
}

}  // namespace platform::tls::crypto
