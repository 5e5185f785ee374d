/*
 * Supplies the deleter that lets PKey release its key through EVP_PKEY_free.
 */
#include "platform/x509/pkey.h"

#include <openssl/evp.h>

namespace platform::x509 {
void PKeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }
Result<PKey> makePublicKey(const PublicKey&) { return fail("x509: not implemented"); }
}  // namespace platform::x509
