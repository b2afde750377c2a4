// SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA instructions where present.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vqu/package/digest.hpp"

struct evp_md_ctx_st;

namespace vqu::package {

// One running digest: fed byte strings in order, finished once.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(std::span<const std::uint8_t> bytes);
    Digest finish();

private:
    evp_md_ctx_st* context_;
};

Digest sha256(std::span<const std::uint8_t> bytes);

// How the build digest feeds counts and texts: a count as 8 little-endian bytes; a text as its
// byte length (through hash_len) and its bytes without a terminator.
void hash_len(Sha256& state, std::size_t count);
void hash_string(Sha256& state, std::string_view text);

}  // namespace vqu::package
