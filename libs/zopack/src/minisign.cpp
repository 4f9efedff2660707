/*
 * Checks a minisign signature over a block of data, with OpenSSL doing the hashing and the Ed25519
 * arithmetic. verify_minisign decodes the public key first, then takes the signature text apart
 * line by line, and returns at the first check that fails, so the order of the checks decides
 * which message a caller gets. The outer key text goes through a lenient base64 reader, the key
 * and signature lines through a strict one. Success needs two signatures to hold under the same
 * key: one over the digest of the data, one over the first signature joined with the trusted
 * comment.
 */
#include "zopack/minisign.hpp"

#include "zopack/utf8.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace zopack {

namespace {

constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view different_key =
    "The signature was created with a different key than the one provided";
constexpr std::string_view unexpected_algorithm = "Unexpected signature algorithm";
constexpr std::string_view verification_failed = "The signature verification failed";

constexpr std::string_view trusted_comment_prefix = "trusted comment: ";
constexpr std::string_view untrusted_comment_prefix = "untrusted comment";

// One deleter with an overload for each OpenSSL type, so that both unique_ptr types below can
// share it and every return path frees what was created.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A fixed ASCII set, so the result does not depend on the locale, and a negative char is simply
// not a space.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Gives 0 to 63 for the standard alphabet and -1 for everything else. "=" also gives -1, so
// callers have to deal with padding themselves.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Strict standard base64 of minisign's key and signature lines: groups of four, "=" only as
// padding of the last group. Decoded by OpenSSL once the form is checked.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
    // Refusing empty text also keeps the index in the padding loop in range: from here on there
    // are at least four characters.
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // Counts two "=" at most. A third stays in the part that the alphabet check covers and is
    // refused there.
    while (padding < 2 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // EVP_DecodeBlock by itself tolerates white space around the text, so every character is
    // checked before it runs.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (base64_value(text[i]) < 0) {
            return std::nullopt;
        }
    }
    // EVP_DecodeBlock writes three bytes for each group of four and counts padding as zero bytes,
    // which the last resize cuts off. For example, 100 characters ending in one "=" decode to 75
    // bytes and leave 74.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    int const length =
        EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char const*>(text.data()),
                        static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) != out.size()) {
        return std::nullopt;
    }
    out.resize(out.size() - padding);
    return out;
}

// The lines of a text split at line feeds, one carriage return before each removed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed keeps its carriage return. Text that ends in a line feed
        // gives no empty line after it: "a\r\nb\n" becomes "a" and "b".
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// False stands for a failed set-up as well as for a signature that does not match. The digest type
// is null because Ed25519 does its own hashing, and OpenSSL offers it only through the one-shot
// EVP_DigestVerify.
bool ed25519_verify(std::span<std::uint8_t const, 32> public_key,
                    std::span<std::uint8_t const> signature,
                    std::span<std::uint8_t const> message) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, KeyDeleter> context(EVP_MD_CTX_new());
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Compared with 1 because an error may come back as a negative number, which would count as
    // true in a plain test.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

} // namespace

// Skips line breaks and "=" wherever they stand, but refuses spaces and tabs. Bits left over at
// the end that do not fill a byte are dropped, and empty text gives an empty vector. "QUI=" has
// the values 16, 20 and 8, and gives the bytes 65 and 66.
std::optional<std::vector<std::uint8_t>> decode_base64_text(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int pending = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == '=') {
            continue;
        }
        int const value = base64_value(c);
        if (value < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> pending));
            // Keeps just the bits not yet written, so the accumulator never holds more than 12
            // bits and the shift by 6 cannot overflow.
            bits &= (1u << pending) - 1;
        }
    }
    return out;
}

std::expected<void, std::string> verify_minisign(std::string_view public_key_text,
                                                 std::span<std::uint8_t const> data,
                                                 std::string_view signature_text) {
    // The public key: base64 of a whole public-key file, whose key line is the first line that
    // is not an untrusted comment.
    auto const key_file = decode_base64_text(trim(public_key_text));
    if (!key_file) {
        return std::unexpected(std::string("bad public key encoding"));
    }
    // This view, and the key line found in it, point into key_file, which therefore has to stay
    // alive and unchanged until the key line is decoded.
    std::string_view const key_text(reinterpret_cast<char const*>(key_file->data()),
                                    key_file->size());
    if (first_invalid_utf8(key_text) != key_text.size()) {
        return std::unexpected(std::string("bad public key text"));
    }
    std::optional<std::string_view> key_line;
    for (auto line : split_lines(key_text)) {
        // An empty line does not count as a comment: it would be taken as the key line and then
        // fail the strict decoding.
        if (!line.starts_with(untrusted_comment_prefix)) {
            key_line = line;
            break;
        }
    }
    if (!key_line) {
        return std::unexpected(std::string("bad public key"));
    }
    auto const key = decode_base64_strict(trim(*key_line));
    // 42 bytes: 2 for the algorithm, 8 that name the key, and the 32 of the Ed25519 key. The
    // signature line has the same first 10 bytes, then 64 of signature, 74 in all.
    if (!key || key->size() != 42) {
        return std::unexpected(std::string(invalid_encoding));
    }
    if ((*key)[0] != 'E' || ((*key)[1] != 'd' && (*key)[1] != 'D')) {
        return std::unexpected(std::string(unsupported_algorithm));
    }

    // The signature file: untrusted comment, signature line, trusted comment, global signature.
    auto const lines = split_lines(signature_text);
    // Lines after the fourth are ignored, and the content of the first is not looked at.
    if (lines.size() < 4) {
        return std::unexpected(std::string(invalid_encoding));
    }
    auto const signature = decode_base64_strict(trim(lines[1]));
    if (!signature || signature->size() != 74) {
        return std::unexpected(std::string(invalid_encoding));
    }
    if (!lines[2].starts_with(trusted_comment_prefix)) {
        return std::unexpected(std::string(invalid_encoding));
    }
    // Not trimmed, unlike the base64 lines: these exact bytes are part of what the global
    // signature covers, so losing one trailing space would make it fail.
    std::string_view const trusted_comment = lines[2].substr(trusted_comment_prefix.size());
    auto const global_signature = decode_base64_strict(trim(lines[3]));
    if (!global_signature || global_signature->size() != 64) {
        return std::unexpected(std::string(invalid_encoding));
    }
    std::uint8_t const algorithm_high = (*signature)[0];
    std::uint8_t const algorithm_low = (*signature)[1];
    if (algorithm_high != 'E' || (algorithm_low != 'd' && algorithm_low != 'D')) {
        return std::unexpected(std::string(unsupported_algorithm));
    }
    // Compares bytes 2 to 9 of both blocks. This comes before any cryptography, so a wrong key
    // gets its own message instead of a failed verification.
    if (!std::equal(signature->begin() + 2, signature->begin() + 10, key->begin() + 2)) {
        return std::unexpected(std::string(different_key));
    }
    // Legacy signatures sign the data itself; only the prehashed form is accepted.
    if (algorithm_low != 'D') {
        return std::unexpected(std::string(unexpected_algorithm));
    }

    // A span of fixed extent needs exactly 32 elements; the size check of 42 above guarantees them
    // after the first 10.
    std::span<std::uint8_t const, 32> const public_key(key->data() + 10, 32);
    std::span<std::uint8_t const> const signature_bytes(signature->data() + 10, 64);
    std::array<std::uint8_t, 64> digest{};
    unsigned int digest_size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &digest_size, EVP_blake2b512(),
                   nullptr) != 1 ||
        digest_size != digest.size()) {
        return std::unexpected(std::string(verification_failed));
    }
    if (!ed25519_verify(public_key, signature_bytes, digest)) {
        return std::unexpected(std::string(verification_failed));
    }
    // The global signature covers the signature and the trusted comment, so neither can change.
    std::vector<std::uint8_t> signed_comment(signature_bytes.begin(), signature_bytes.end());
    // The verifier takes one contiguous message, so both parts are joined here, signature first.
    // The prefix is left out: a comment of 10 bytes gives a message of 74.
    signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
    if (!ed25519_verify(public_key, *global_signature, signed_comment)) {
        return std::unexpected(std::string(verification_failed));
    }
    return {};
}

} // namespace zopack
