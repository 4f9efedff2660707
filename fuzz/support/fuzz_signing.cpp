/*
 * Makes minisign key and signature texts in memory with OpenSSL. One Ed25519 key, built from a
 * fixed seed on first use and then kept, signs everything, so equal input gives equal text in
 * every run. A signature text takes two passes: the BLAKE2b digest of the data is signed, then
 * that signature together with the trusted comment. A failed key, hash or signing call throws
 * std::runtime_error.
 */
#include "support/fuzz_signing.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace zarvo::fuzzing {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// Goes into the public key and into each signature alike; the two must agree, since minisign ties
// a signature to its key by this id.
constexpr std::array<std::uint8_t, 8> key_id = {1, 2, 3, 4, 5, 6, 7, 8};

EVP_PKEY* private_key() {
    static Key const key = [] {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t index = 0; index < seed.size(); ++index) {
            seed[index] = static_cast<std::uint8_t>(index * 7 + 3);
        }
        return Key(
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    }();
    if (!key) {
        throw std::runtime_error("no Ed25519 key");
    }
    return key.get();
}

std::string base64(std::span<std::uint8_t const> bytes) {
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: the 42-byte key blob gives
    // 56 characters in a buffer of 57, and the resize below drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int const length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::vector<std::uint8_t> ed25519(std::span<std::uint8_t const> message) {
    DigestContext context(EVP_MD_CTX_new());
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
    // one-shot call.
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, private_key()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
            1) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

std::vector<std::uint8_t> blake2b512(std::span<std::uint8_t const> data) {
    std::vector<std::uint8_t> digest(64);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) !=
        1) {
        throw std::runtime_error("BLAKE2b failed");
    }
    return digest;
}

} // namespace

std::string const& public_key_text() {
    static std::string const text = [] {
        std::array<std::uint8_t, 32> raw{};
        std::size_t length = raw.size();
        if (EVP_PKEY_get_raw_public_key(private_key(), raw.data(), &length) != 1) {
            throw std::runtime_error("no Ed25519 public key");
        }
        std::vector<std::uint8_t> blob = {'E', 'd'};
        blob.insert(blob.end(), key_id.begin(), key_id.end());
        blob.insert(blob.end(), raw.begin(), raw.end());
        std::string const file = "untrusted comment: fuzz key\n" + base64(blob) + "\n";
        return base64(std::span(reinterpret_cast<std::uint8_t const*>(file.data()), file.size()));
    }();
    return text;
}

std::string sign(std::span<std::uint8_t const> data, std::string_view trusted_comment) {
    std::vector<std::uint8_t> const signature = ed25519(blake2b512(data));
    std::vector<std::uint8_t> blob = {'E', 'D'};
    blob.insert(blob.end(), key_id.begin(), key_id.end());
    blob.insert(blob.end(), signature.begin(), signature.end());
    // The second signature covers the 64 raw signature bytes and then the comment, without
    // algorithm, key id or the "trusted comment: " prefix.
    std::vector<std::uint8_t> global(signature.begin(), signature.end());
    global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
    // The comment is pasted in unchanged, so a line break inside it moves the lines after it.
    return "untrusted comment: fuzz signature\n" + base64(blob) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(ed25519(global)) +
           "\n";
}

} // namespace zarvo::fuzzing
