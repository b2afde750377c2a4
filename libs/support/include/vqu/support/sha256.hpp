// SHA-256 through OpenSSL's EVP interface, which uses the CPU's SHA instructions where present.
// The one digest of the system: package blobs and build digests, kernel objects.
//
// Every OpenSSL call is checked, and any failure throws std::bad_alloc. With the built-in SHA-256
// and a context that was set up, the only way these calls fail is running out of memory (for the
// context, the fetched method or their state), and the front end reports std::bad_alloc like an
// error of its own, so callers need no case of their own for a failure that cannot otherwise occur.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;

namespace vqu {

using Digest = std::array<std::uint8_t, 32>;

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

}  // namespace vqu
