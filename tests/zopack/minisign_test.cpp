/*
 * Runs minisign verification and lenient base64 decoding against real signatures and against
 * copies damaged on purpose. One small text is signed in several ways before the first test; the
 * tests then pass those strings, or altered copies, to a helper that turns the outcome into "ok"
 * or the exact error text. Damage is done by splitting a file into lines, decoding one, changing
 * its bytes, then encoding and joining again. Since messages are compared literally, inputs with
 * two faults also fix the order of the checks. The signed strings are shared by the suite, so a
 * test must alter copies only.
 */
#include "support/case_names.hpp"
#include "support/content_builder.hpp"

#include <zopack/minisign.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

using zarvo::testing::minisign_sign;
using zarvo::testing::printable;
using zarvo::testing::SignatureKind;

std::string to_base64(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
    // hence the extra byte. Five bytes give 4 * ((5 + 2) / 3) + 1 = 9, and the resize below cuts
    // the NUL off again, leaving 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int const length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<unsigned char const*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string from_base64(std::string_view text) {
    auto bytes = zopack::decode_base64_text(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// The span borrows the string's storage, so the string must outlive the call that reads it.
std::span<std::uint8_t const> as_bytes(std::string const& text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A newline ends a line rather than starting another, so "a\nb" and "a\nb\n" both give two
    // lines and an empty text gives none. A '\r' stays at the end of its line.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string join_lines(std::vector<std::string> const& lines) {
    std::string out;
    for (auto const& line : lines) {
        out += line + "\n";
    }
    return out;
}

// One set of real signatures, made once by the minisign command for all tests.
class MinisignTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The text must exist before the signing calls below, which all read it.
        data_ = new std::string("{\"format\":3,\"seq\":1}");
        prehashed_ = new std::string(minisign_sign(*data_, SignatureKind::prehashed));
        legacy_ = new std::string(minisign_sign(*data_, SignatureKind::legacy));
        other_ = new std::string(minisign_sign(*data_, SignatureKind::other_key));
        changed_ = new std::string(minisign_sign(*data_, SignatureKind::changed_trusted_comment));
        key_ = new std::string(zarvo::testing::test_public_key_text("dev"));
    }
    static void TearDownTestSuite() {
        for (auto* text : {data_, prehashed_, legacy_, other_, changed_, key_}) {
            delete text;
        }
    }

    // Default arguments are evaluated at each call, so the pointers are read after SetUpTestSuite
    // has filled them. Success and failure both come back as text, which lets one EXPECT_EQ cover
    // either.
    static std::string verify(std::string const& signature, std::string const& data = *data_,
                              std::string const& key = *key_) {
        auto result = zopack::verify_minisign(key, as_bytes(data), signature);
        return result ? std::string("ok") : result.error();
    }

    // The signature with its second line's decoded bytes changed by `edit`.
    static std::string with_signature_bytes(std::string const& signature, auto edit) {
        auto lines = lines_of(signature);
        // The signature must have at least two lines, as the index is not checked. The decoded
        // line holds two bytes of algorithm, eight of key id (2 to 9) and 64 of signature (10 to
        // 73), which is what the byte numbers in the tests refer to.
        std::string bytes = from_base64(lines[1]);
        edit(bytes);
        lines[1] = to_base64(bytes);
        return join_lines(lines);
    }

    // The key text with its key line's decoded bytes changed by `edit`.
    static std::string with_key_bytes(auto edit) {
        // The key is wrapped twice: the whole text is base64, and its second line is base64 again.
        // Both layers are undone before the edit and put back after it.
        auto lines = lines_of(from_base64(*key_));
        std::string bytes = from_base64(lines[1]);
        edit(bytes);
        lines[1] = to_base64(bytes);
        return to_base64(join_lines(lines));
    }

    static inline std::string* data_ = nullptr;
    static inline std::string* prehashed_ = nullptr;
    static inline std::string* legacy_ = nullptr;
    static inline std::string* other_ = nullptr;
    static inline std::string* changed_ = nullptr;
    static inline std::string* key_ = nullptr;
};

TEST_F(MinisignTest, AcceptsAPrehashedSignatureOfTheTrustedKey) {
    EXPECT_EQ(verify(*prehashed_), "ok");
}

TEST_F(MinisignTest, AcceptsTheKeyTextWithSurroundingWhiteSpaceAndCrLfLines) {
    EXPECT_EQ(verify(*prehashed_, *data_, " \n" + *key_ + "\r\n"), "ok");
    auto lines = lines_of(from_base64(*key_));
    // Here the CRLF ends are inside the encoded text, while the check above puts white space
    // around the encoding itself.
    std::string const crlf = lines[0] + "\r\n" + lines[1] + "\r\n";
    EXPECT_EQ(verify(*prehashed_, *data_, to_base64(crlf)), "ok");
    // The key line is the first line that is not an untrusted comment.
    EXPECT_EQ(verify(*prehashed_, *data_,
                     to_base64("untrusted comment: a\nuntrusted comment b\n" + lines[1])),
              "ok");
}

TEST_F(MinisignTest, RefusesTheLegacyForm) {
    // This signature comes from the trusted key over the right data, so its form alone is the
    // reason for refusal. The message differs from the one for an unknown algorithm.
    EXPECT_EQ(verify(*legacy_), "Unexpected signature algorithm");
}

TEST_F(MinisignTest, RefusesAnotherKey) {
    EXPECT_EQ(verify(*other_),
              "The signature was created with a different key than the one provided");
}

TEST_F(MinisignTest, TestsTheKeyIdBeforeTheLegacyAlgorithm) {
    std::string const other_legacy = minisign_sign(*data_, SignatureKind::legacy, "x");
    // A legacy signature by the trusted key whose key id is changed: the key id fails first.
    auto const changed_id =
        with_signature_bytes(other_legacy, [](std::string& bytes) { bytes[2] ^= 1; });
    EXPECT_EQ(verify(changed_id),
              "The signature was created with a different key than the one provided");
}

TEST_F(MinisignTest, RefusesAChangedTrustedComment) {
    // The fourth line of a signature file signs the trusted comment together with the signature,
    // so a changed comment fails although the data is intact.
    EXPECT_EQ(verify(*changed_), "The signature verification failed");
}

TEST_F(MinisignTest, RefusesChangedData) {
    EXPECT_EQ(verify(*prehashed_, *data_ + " "), "The signature verification failed");
}

TEST_F(MinisignTest, RefusesAChangedSignature) {
    auto const changed =
        with_signature_bytes(*prehashed_, [](std::string& bytes) { bytes[20] ^= 4; });
    EXPECT_EQ(verify(changed), "The signature verification failed");
    // Starts again from the intact file, so that only the global signature on the fourth line is
    // wrong this time.
    auto lines = lines_of(*prehashed_);
    std::string global = from_base64(lines[3]);
    global[5] ^= 1;
    lines[3] = to_base64(global);
    EXPECT_EQ(verify(join_lines(lines)), "The signature verification failed");
}

TEST_F(MinisignTest, RefusesAnUnknownSignatureAlgorithm) {
    auto const changed =
        with_signature_bytes(*prehashed_, [](std::string& bytes) { bytes[1] = 'X'; });
    EXPECT_EQ(verify(changed), "This signature algorithm is not supported by this implementation");
    auto const changed_high =
        with_signature_bytes(*prehashed_, [](std::string& bytes) { bytes[0] = 'e'; });
    EXPECT_EQ(verify(changed_high),
              "This signature algorithm is not supported by this implementation");
}

TEST_F(MinisignTest, RefusesMalformedSignatureFiles) {
    auto const lines = lines_of(*prehashed_);
    // The cases below index up to lines[3], so a file of another length must stop the test here.
    ASSERT_EQ(lines.size(), 4u);
    std::string const invalid = "Invalid encoding in minisign data";
    EXPECT_EQ(verify(join_lines({lines[0], lines[1], lines[2]})), invalid);
    EXPECT_EQ(verify(""), invalid);
    // '@' is outside the base64 alphabet; the length of the line stays the same.
    EXPECT_EQ(verify(join_lines({lines[0], "@" + lines[1].substr(1), lines[2], lines[3]})),
              invalid);
    // One byte short of the 74 that the line must decode to; the next case is likewise one short
    // of 64.
    EXPECT_EQ(verify(join_lines(
                  {lines[0], to_base64(from_base64(lines[1]).substr(0, 73)), lines[2], lines[3]})),
              invalid);
    EXPECT_EQ(verify(join_lines(
                  {lines[0], lines[1], lines[2], to_base64(from_base64(lines[3]).substr(0, 63))})),
              invalid);
    // "trusted comment: " is 17 characters long, so this drops just the space after the colon. The
    // case after it changes only the first letter's case.
    EXPECT_EQ(verify(join_lines(
                  {lines[0], lines[1], "trusted comment:" + lines[2].substr(17), lines[3]})),
              invalid);
    EXPECT_EQ(verify(join_lines({lines[0], lines[1], "Trusted comment: x", lines[3]})), invalid);
    // Encoding is checked before the algorithm.
    auto const unknown =
        with_signature_bytes(*prehashed_, [](std::string& bytes) { bytes[1] = 'X'; });
    EXPECT_EQ(verify(join_lines({lines_of(unknown)[0], lines_of(unknown)[1], lines[2]})), invalid);
    // CRLF line ends are accepted.
    EXPECT_EQ(verify(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n"),
              "ok");
}

TEST_F(MinisignTest, RefusesBadPublicKeys) {
    // White space is accepted around the encoded key but not within it. The next case shows that
    // '-' from the URL-safe alphabet is refused too.
    EXPECT_EQ(verify(*prehashed_, *data_, key_->substr(0, 40) + " " + key_->substr(40)),
              "bad public key encoding");
    EXPECT_EQ(verify(*prehashed_, *data_, key_->substr(0, 40) + "-" + key_->substr(40)),
              "bad public key encoding");
    // The base64 is valid here, but the decoded bytes are not UTF-8, which has its own message.
    EXPECT_EQ(verify(*prehashed_, *data_, to_base64("\xFF\xFE untrusted")), "bad public key text");
    EXPECT_EQ(verify(*prehashed_, *data_,
                     to_base64("untrusted comment: only\nuntrusted comment: lines\n")),
              "bad public key");
    // An empty key ends like a text of comments only: no key line is found.
    EXPECT_EQ(verify(*prehashed_, *data_, ""), "bad public key");
    auto lines = lines_of(from_base64(*key_));
    // 52 characters decode to 39 bytes, where a key line needs 42: two of algorithm, eight of key
    // id and 32 of key.
    EXPECT_EQ(
        verify(*prehashed_, *data_, to_base64(lines[0] + "\n" + lines[1].substr(0, 52) + "\n")),
        "Invalid encoding in minisign data");
    EXPECT_EQ(
        verify(*prehashed_, *data_, with_key_bytes([](std::string& bytes) { bytes[1] = 'x'; })),
        "This signature algorithm is not supported by this implementation");
    // "ED" in the key is accepted as the key's algorithm.
    EXPECT_EQ(
        verify(*prehashed_, *data_, with_key_bytes([](std::string& bytes) { bytes[1] = 'D'; })),
        "ok");
}

struct Base64Case {
    std::string text;
    std::string decoded;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of Base64Case.
void PrintTo(Base64Case const& c, std::ostream* out) {
    *out << printable(c.text);
}

class Base64TextTest : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64TextTest, DecodesLeniently) {
    EXPECT_EQ(from_base64(GetParam().text), GetParam().decoded);
}

// '=' and line ends are skipped wherever they stand, but spaces, tabs, '-', '_' and non-ASCII
// bytes refuse the text. Leftover bits are dropped even when they are not zero: "aGVsbG" holds 36
// bits, giving the four bytes of "hell" and four spare bits. A lone "a" has six bits, too few for
// a byte.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64TextTest,
    testing::Values(Base64Case{"", ""}, Base64Case{"aGVsbG8=", "hello"},
                    Base64Case{"aGVs=bG8", "hello"}, Base64Case{"aG\r\nVs\nbG8==", "hello"},
                    Base64Case{"aGVsbG8===", "hello"}, Base64Case{"aGVsbG", "hell"},
                    Base64Case{"aGVsbA", "hell"}, Base64Case{"a", ""},
                    Base64Case{"aGVs bG8", "<none>"}, Base64Case{"aGVs\tbG8", "<none>"},
                    Base64Case{"aGV-bG8", "<none>"}, Base64Case{"aGV_bG8", "<none>"},
                    Base64Case{"aGV\xC3\xA9", "<none>"}, Base64Case{"+/+/", "\xFB\xFF\xBF"}));

} // namespace
