/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either in steps through Sha256
 * (constructed, fed by update, finished once) or in one call through sha256. Both use one method
 * object that is fetched on first use and then kept for the process. hash_len and hash_string feed
 * counts and texts into a running Sha256 in a fixed byte form.
 */
#include "sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "vqu/support/endian.hpp"

namespace vqu::package {

namespace {

// Fetched once: the implicit fetch behind EVP_sha256() costs a lookup on every initialisation.
const EVP_MD* sha256_method() {
    static const EVP_MD* method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return method;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // A failed allocation and a failed initialisation are both reported as bad_alloc; OpenSSL's
    // free accepts a null context, so the one free covers both cases.
    if (context_ == nullptr || EVP_DigestInit_ex(context_, sha256_method(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // With a valid context and method this cannot fail.
    EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

Digest Sha256::finish() {
    Digest digest{};
    unsigned length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    return digest;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    unsigned length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr) != 1)
        throw std::bad_alloc();
    return digest;
}

void hash_len(Sha256& state, std::size_t count) {
    std::uint8_t bytes[8];
    // For example, a count of 3 is fed as the bytes 03 00 00 00 00 00 00 00.
    store_le64(bytes, count);
    state.update(bytes);
}

void hash_string(Sha256& state, std::string_view text) {
    hash_len(state, text.size());
    state.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace vqu::package
