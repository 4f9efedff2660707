/*
 * Checks the pack keystream and the pack key derivation against results obtained another way:
 * fixed ChaCha20 vectors, a stream from OpenSSL's EVP calls, and an HKDF built by hand from HMAC.
 * Most stream tests follow one path: derive or decode a key, ask keystream() for a range at some
 * offset, and compare it with the same cut of one_shot_keystream(). That comparison holds only if
 * the output depends on key and absolute offset, not on how a pack is split into calls. The
 * remaining tests cover round trips, empty input, concurrent use and the derivation itself.
 */
#include <zopack/cipher.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using zopack::PackKey;

// Takes two digits per byte, so "00ff" gives 0x00, 0xff. Writing the bound as i + 1 < size() keeps
// empty text from underflowing and ignores an unpaired last digit.
std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The keystream is XORed into the buffer, so starting from zeros leaves the bare keystream to
// compare.
std::vector<std::uint8_t> keystream(PackKey const& key, std::uint64_t offset, std::size_t size) {
    std::vector<std::uint8_t> buffer(size, 0);
    zopack::apply_pack_keystream(key, offset, buffer);
    return buffer;
}

// The keystream of a whole pack of `size` bytes from OpenSSL's one-shot ChaCha20, counter 0.
std::vector<std::uint8_t> one_shot_keystream(PackKey const& key, std::size_t size) {
    std::vector<std::uint8_t> buffer(size, 0);
    // The IV holds the little-endian block counter first and the nonce after it; all zeros
    // therefore starts at block 0 with the zero nonce.
    std::uint8_t iv[16] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_chacha20(), nullptr, key.data(), iv);
    int written = 0;
    // Encrypts the zeros in place. A stream cipher has no padding, so this one call yields all the
    // bytes and no final call is needed. The size must fit in an int.
    EVP_EncryptUpdate(context, buffer.data(), &written, buffer.data(), static_cast<int>(size));
    EVP_CIPHER_CTX_free(context);
    return buffer;
}

// The text must not decode to more bytes than PackKey holds, because std::copy does not check the
// destination. Shorter text leaves the tail zero.
PackKey key_of(std::string_view hex) {
    PackKey key{};
    auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// RFC 8439 appendix A.1: the keystream vectors with the zero nonce. Counter N is pack offset
// 64 * N. (Vector 5 and the section 2.4.2 example use other nonces, which packs never have.)
struct Rfc8439Case {
    std::string key;
    std::uint64_t counter;
    std::string block;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Rfc8439Case.
void PrintTo(Rfc8439Case const& c, std::ostream* out) {
    *out << "counter_" << c.counter << "_key_" << c.key;
}

class Rfc8439Test : public testing::TestWithParam<Rfc8439Case> {};

TEST_P(Rfc8439Test, KeystreamBlockMatches) {
    auto const& c = GetParam();
    EXPECT_EQ(keystream(key_of(c.key), 64 * c.counter, 64), from_hex(c.block));
}

// The nonzero keys set a byte near either end: the last byte to 0x01, or the second to 0xff. A key
// loaded in the wrong byte order would fail here.
INSTANTIATE_TEST_SUITE_P(
    AppendixA1, Rfc8439Test,
    testing::Values(Rfc8439Case{std::string(64, '0'), 0,
                                "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                                "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
                    Rfc8439Case{std::string(64, '0'), 1,
                                "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
                                "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
                    Rfc8439Case{std::string(62, '0') + "01", 1,
                                "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
                                "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
                    Rfc8439Case{
                        "00ff" + std::string(60, '0'), 2,
                        "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
                        "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"}));

TEST(PackKeystreamTest, ZeroKeyFromOffsetZeroIsTestVectorOne) {
    // Two blocks in one call: the counter moves on inside the range.
    auto const stream = keystream(PackKey{}, 0, 128);
    auto expected = from_hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                             "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
                             "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
                             "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
    EXPECT_EQ(stream, expected);
}

TEST(PackKeystreamTest, TenBytesAtOffsetSixtySpanTwoBlocks) {
    PackKey const key = zopack::derive_pack_key("base");
    auto const whole = one_shot_keystream(key, 128);
    // Bytes 60 to 63 end block 0 and bytes 64 to 69 begin block 1, so the call must start
    // mid-block and carry over.
    auto const range = keystream(key, 60, 10);
    EXPECT_EQ(range, std::vector<std::uint8_t>(whole.begin() + 60, whole.begin() + 70));
}

TEST(PackKeystreamTest, AnyRangeEqualsTheCutOfTheWholePack) {
    PackKey const key = zopack::derive_pack_key("ranges");
    std::size_t const size = 5000;
    auto const whole = one_shot_keystream(key, size);
    // The starts sit on and beside block edges; 4936 + 64 = 5000 ends exactly at the end of the
    // pack.
    for (std::size_t start : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 1000u, 4095u, 4936u}) {
        for (std::size_t length : {0u, 1u, 3u, 63u, 64u, 65u, 200u, 4000u}) {
            // Keeps the cut inside the reference: 1000 + 4000 is still tested, 4095 + 4000 is
            // skipped.
            if (start + length > size) {
                continue;
            }
            EXPECT_EQ(
                keystream(key, start, length),
                std::vector<std::uint8_t>(whole.begin() + start, whole.begin() + start + length))
                << start << "+" << length;
        }
    }
}

TEST(PackKeystreamTest, LargeUnalignedRangeMatchesOneShot) {
    PackKey const key = zopack::derive_pack_key("large");
    std::size_t const size = (std::size_t{1} << 20) + 300;
    auto const whole = one_shot_keystream(key, size);
    // Starting at 37 leaves 27 bytes of the first block, then over a mebibyte of further stream in
    // a single call.
    auto const range = keystream(key, 37, size - 37);
    EXPECT_TRUE(std::equal(range.begin(), range.end(), whole.begin() + 37));
}

TEST(PackKeystreamTest, HighOffsetUsesTheBlockCounter) {
    // Block 2^32 - 1 is the last one the counter reaches: offset 2^38 - 64.
    PackKey const key{};
    std::uint64_t const last_block = (std::uint64_t{1} << 38) - 64;
    std::vector<std::uint8_t> expected(64, 0);
    // Four 0xff bytes are counter 2^32 - 1; the remaining zeros are the nonce.
    std::uint8_t iv[16] = {0xff, 0xff, 0xff, 0xff};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_chacha20(), nullptr, key.data(), iv);
    int written = 0;
    EVP_EncryptUpdate(context, expected.data(), &written, expected.data(), 64);
    EVP_CIPHER_CTX_free(context);
    EXPECT_EQ(keystream(key, last_block, 64), expected);
    // 5 + 59 = 64, so this range stops at the last byte before the counter would run out.
    EXPECT_EQ(keystream(key, last_block + 5, 59),
              std::vector<std::uint8_t>(expected.begin() + 5, expected.end()));
}

TEST(PackKeystreamTest, ApplyingTwiceRestoresTheInput) {
    PackKey const key = zopack::derive_pack_key("twice");
    std::vector<std::uint8_t> data(777);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    auto buffer = data;
    zopack::apply_pack_keystream(key, 99, buffer);
    // Without this check, a function that did nothing would pass the restore check below.
    EXPECT_NE(buffer, data);
    // The offset must be the same 99 as before, since another offset would XOR different keystream
    // bytes.
    zopack::apply_pack_keystream(key, 99, buffer);
    EXPECT_EQ(buffer, data);
}

TEST(PackKeystreamTest, EmptyBufferIsLeftAlone) {
    std::vector<std::uint8_t> empty;
    zopack::apply_pack_keystream(PackKey{}, 12345, empty);
    EXPECT_TRUE(empty.empty());
}

TEST(PackKeystreamTest, ThreadsDecipherAtOnceWithTheirOwnKeys) {
    // Each thread reuses its own cipher context; interleaved calls must not mix keys or counters.
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized; each thread writes only its own element,
    // so no lock is needed.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &mismatches] {
            PackKey const key = zopack::derive_pack_key("pack" + std::to_string(t));
            auto const whole = one_shot_keystream(key, 20000);
            for (std::size_t i = 0; i < 200; ++i) {
                // The modulus keeps start at 18999 or less, so start + 1000 stays within the 20000
                // reference bytes. For t = 0, i = 196 gives 19012, which wraps to 12, so offsets
                // also jump backwards.
                std::size_t const start = (i * 97 + static_cast<std::size_t>(t)) % 19000;
                if (keystream(key, start, 1000) !=
                    std::vector<std::uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(start),
                                              whole.begin() +
                                                  static_cast<std::ptrdiff_t>(start + 1000))) {
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    // Joining must come before the counts are read, and before the threads are destroyed, as
    // destroying a joinable thread terminates the program.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(PackKeyTest, DifferentNamesGiveDifferentKeystreams) {
    PackKey const a = zopack::derive_pack_key("a");
    PackKey const b = zopack::derive_pack_key("b");
    EXPECT_NE(a, b);
    EXPECT_NE(keystream(a, 0, 64), keystream(b, 0, 64));
    EXPECT_EQ(zopack::derive_pack_key("a"), a);
}

TEST(PackKeyTest, IsHkdfSha256WithThePackSaltAndTheNameAsInfo) {
    zopack::MasterSecret secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) {
        // Gives the bytes 1, 2, 3 and so on, so a reordered or truncated secret changes the
        // result.
        secret[i] = static_cast<std::uint8_t>(i + 1);
    }
    std::string const name = "maps/\xC3\xA9t\xC3\xA9";
    std::string const salt = "mavor-tessly-quib/k7";
    unsigned char prk[32];
    unsigned int length = 0;
    // HKDF extract: the salt is the HMAC key and the secret is the message, not the other way
    // round.
    HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), secret.data(), secret.size(),
         prk, &length);
    // HKDF expand appends a block number to the info. The 32 bytes wanted equal one SHA-256
    // output, so block 1 is the only one.
    std::string info = name + '\x01';
    unsigned char okm[32];
    HMAC(EVP_sha256(), prk, 32, reinterpret_cast<unsigned char const*>(info.data()), info.size(),
         okm, &length);
    PackKey expected{};
    std::copy(okm, okm + 32, expected.begin());
    EXPECT_EQ(zopack::derive_pack_key_with(secret, name), expected);
    EXPECT_NE(zopack::derive_pack_key_with(secret, "other"), expected);
}

TEST(PackKeyTest, EmptyNameIsAValidInfo) {
    zopack::MasterSecret const secret{};
    EXPECT_NE(zopack::derive_pack_key_with(secret, ""), zopack::derive_pack_key_with(secret, "a"));
}

} // namespace
