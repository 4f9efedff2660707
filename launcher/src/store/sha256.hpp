#pragma once

// The one running SHA-256 of the launcher's files: bytes go in piece by piece, the digest comes
// out as 64 lower-case hexadecimal digits, the form the manifest records. It owns its OpenSSL
// context. One owner at a time; no thread rules of its own.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace zarvo {

class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    // False when the digest could not be set up (no memory); nothing else then works.
    [[nodiscard]] bool valid() const { return context_ != nullptr; }

    void update(std::span<std::uint8_t const> bytes);

    // The digest of every byte given so far. Ends this digest: make a new one for more.
    [[nodiscard]] std::string finish_hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

} // namespace zarvo
