/*
 * Runs a SHA-256 on an OpenSSL context: construct, test valid(), update as often as needed, then
 * call finish_hex once.
 */
#include "store/sha256.hpp"

#include <openssl/evp.h>
#include <zopack/hex.hpp>

namespace zarvo {

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Dropping the context on a failed start makes valid() false, the same answer as for a failed
    // allocation.
    if (context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        context_.reset();
    }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<std::uint8_t const> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return zopack::lower_hex(std::span(digest, length));
}

} // namespace zarvo
