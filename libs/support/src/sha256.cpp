/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either in steps with a Sha256 object
 * or in one call with sha256(). A Sha256 object is constructed, updated any number of times, then
 * finished once. Both paths use one digest method fetched on first use, and any OpenSSL failure is
 * thrown as std::bad_alloc.
 */
#include "vqu/support/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace vqu {

namespace {

// Fetched once: the implicit fetch behind EVP_sha256() costs a lookup on every initialisation.
const EVP_MD* sha256_method() {
    // Falls back to the built-in method when the explicit fetch returns null.
    static const EVP_MD* method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return method;
}

void check(int result) {
    if (result != 1) throw std::bad_alloc();
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, sha256_method(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const std::uint8_t> bytes) { check(EVP_DigestUpdate(context_, bytes.data(), bytes.size())); }

Digest Sha256::finish() {
    Digest digest{};
    unsigned length = 0;
    check(EVP_DigestFinal_ex(context_, digest.data(), &length));
    return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    unsigned length = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr));
    return digest;
}

}  // namespace vqu
