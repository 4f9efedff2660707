/*
 * Checks how a manifest is accepted, saved and loaded again. Most cases edit one valid JSON text,
 * sign the edited bytes and compare the refusal text, so the signature holds and the content rule
 * under test is what answers; others spoil the signature instead. The later tests save the result
 * to state/current.bin, a frame of magic, signature length, signature and manifest, with a digest
 * record beside it. Reading back may rely on that record or fall back to the signature check, and
 * SavedCheck reports which one happened.
 */
#include "store/saved_manifest.hpp"

#include "store/state_files.hpp"
#include "store_test_helpers.hpp"
#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo {
namespace {

using store_tests::write_file;
using ::testing::HasSubstr;
using testing::SignatureKind;
using ::testing::StartsWith;
using zarvo::testing::TempFolder;

// Signs with the test keys. The default kind is the one verify_manifest accepts; the other kinds
// produce a signature that is refused for a particular reason.
std::string sign(std::span<std::uint8_t const> bytes,
                 SignatureKind kind = SignatureKind::prehashed) {
    return testing::minisign_sign(
        std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()), kind);
}

// The smallest manifest the tests need, and valid as it stands. Tests edit it by searching for
// substrings such as "base" with both quotes, which finds the pack name and not the end of
// "asset_base", so keep those substrings unique when changing it.
constexpr char manifest_text[] = R"({"format":3,"seq":9,"build":"b9","created":"c","live":"l",)"
                                 R"("asset_base":"a","dirs":{},"packs":{"base":[1,"aa",""]},)"
                                 R"("shards":[["0123456789abcdef0123456789abcdef",1]],)"
                                 R"("groups":[],"maps":{}})";

// The refusal text, or a marker that no test expects when the manifest was accepted.
std::string refusal(std::expected<SignedManifest, std::string> const& result) {
    return result ? std::string("<accepted>") : result.error();
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Development builds trust tests/keys/dev.pub; a build with the publisher's key cannot check
// what these tests sign.
bool dev_key_trusted() {
    return MANIFEST_PUBLIC_KEY == testing::test_public_key_text("dev");
}

class ManifestTest : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so no test in this fixture
    // needs its own key check.
    void SetUp() override {
        if (!dev_key_trusted()) {
            GTEST_SKIP() << "the build trusts another key than tests/keys/dev.pub";
        }
    }

    // Signs exactly the bytes it then verifies. With the default kind a refusal therefore comes
    // from the manifest's content and not from its signature.
    std::expected<SignedManifest, std::string>
    verify(std::string_view text, SignatureKind kind = SignatureKind::prehashed) {
        auto bytes = bytes_of(text);
        return verify_manifest(bytes, sign(bytes, kind));
    }
};

TEST_F(ManifestTest, AcceptsASignedManifest) {
    auto bytes = bytes_of(manifest_text);
    auto sig = sign(bytes);
    auto manifest = verify_manifest(bytes, sig);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->top.seq, 9u);
    EXPECT_EQ(manifest->top.packs.at("base").sha256, "aa");
    // The accepted manifest keeps the signed bytes and the signature unchanged next to the parsed
    // top, which is what lets it be saved and checked again later.
    EXPECT_EQ(manifest->bytes, bytes);
    EXPECT_EQ(manifest->sig, sig);
}

TEST_F(ManifestTest, TrailingWhitespaceIsAccepted) {
    // The whitespace is part of the signed bytes, so this shows the parser's tolerance and not a
    // trimmed signature.
    EXPECT_TRUE(verify(std::string(manifest_text) + "\n  \r\n\t"));
}

TEST_F(ManifestTest, TrailingByteIsAJsonError) {
    auto manifest = verify(std::string(manifest_text) + "\nx");
    ASSERT_FALSE(manifest);
    EXPECT_THAT(manifest.error(), StartsWith("manifest: trailing characters"));
}

TEST_F(ManifestTest, JsonErrorsCarryTheManifestPrefix) {
    EXPECT_THAT(refusal(verify("{}")), StartsWith("manifest: missing field `format`"));
}

TEST_F(ManifestTest, FormatOtherThanThreeIsRefused) {
    std::string text = manifest_text;
    // The 10 is the length of "format":3 with its quotes. The edit comes before signing, so the
    // format check is what refuses the text.
    text.replace(text.find("\"format\":3"), 10, "\"format\":2");
    EXPECT_EQ(refusal(verify(text)), "manifest format 2");
}

TEST_F(ManifestTest, LegacySignatureIsRefused) {
    EXPECT_EQ(refusal(verify(manifest_text, SignatureKind::legacy)),
              "manifest signature: Unexpected signature algorithm");
}

TEST_F(ManifestTest, SignatureByAnotherKeyIsRefused) {
    EXPECT_EQ(refusal(verify(manifest_text, SignatureKind::other_key)),
              "manifest signature: The signature was created with a different key than the one "
              "provided");
}

TEST_F(ManifestTest, ChangedTrustedCommentIsRefused) {
    EXPECT_EQ(refusal(verify(manifest_text, SignatureKind::changed_trusted_comment)),
              "manifest signature: The signature verification failed");
}

TEST_F(ManifestTest, ChangedManifestIsRefused) {
    auto bytes = bytes_of(manifest_text);
    auto sig = sign(bytes);
    // The last byte closes the whole object and the one before it closes maps, so this change also
    // breaks the JSON. The signature error is still the one reported, because the signature is
    // checked before the text is parsed.
    bytes[bytes.size() - 2] = ' ';
    EXPECT_EQ(refusal(verify_manifest(bytes, sig)),
              "manifest signature: The signature verification failed");
}

// Pack names become file names under packs/, shard ids under state/index/.
struct NameCase {
    // The label becomes part of the gtest name and must therefore be made of letters, digits or
    // underscores.
    char const* test_name;
    // The replacement as JSON source, including its quotes and escapes.
    char const* json_key;
    // The same name after JSON decoding, as the refusal prints it.
    char const* shown;
};

class BadPackNameTest : public ManifestTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(BadPackNameTest, IsRefused) {
    std::string text = manifest_text;
    // Replaces the 6 characters of "base" including the quotes, so json_key must bring its own.
    text.replace(text.find("\"base\""), 6, GetParam().json_key);
    EXPECT_EQ(refusal(verify(text)), std::string("manifest: bad pack name ") + GetParam().shown);
}

// The Backslash case passes through two levels of escaping: the C++ literal yields the JSON string
// "a\\b", which decodes to a\b, the form the error shows.
INSTANTIATE_TEST_SUITE_P(Names, BadPackNameTest,
                         ::testing::Values(NameCase{"Empty", "\"\"", ""},
                                           NameCase{"Dot", "\".\"", "."},
                                           NameCase{"DotDot", "\"..\"", ".."},
                                           NameCase{"Slash", "\"../../etc/x\"", "../../etc/x"},
                                           NameCase{"Backslash", "\"a\\\\b\"", "a\\b"}),
                         [](auto const& info) { return std::string(info.param.test_name); });

TEST_F(ManifestTest, NulInPackNameIsNamedWhole) {
    std::string text = manifest_text;
    text.replace(text.find("\"base\""), 6, "\"a\\u0000b\"");
    // The explicit length keeps the NUL inside the expected text: the prefix takes 24 characters
    // and a, NUL, b take 3, which makes 27. Without it the string would end after the a.
    EXPECT_EQ(refusal(verify(text)), std::string("manifest: bad pack name a\0b", 27));
}

TEST_F(ManifestTest, DotsInsideAPackNameAreFine) {
    std::string text = manifest_text;
    // Only the whole names . and .. are refused for their dots; a name that merely begins with two
    // dots still denotes an ordinary file.
    text.replace(text.find("\"base\""), 6, "\"..base.v2\"");
    EXPECT_TRUE(verify(text));
}

class BadShardIdTest : public ManifestTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(BadShardIdTest, IsRefused) {
    std::string text = manifest_text;
    // The 34 characters are the 32 hex digits and their two quotes.
    text.replace(text.find("\"0123456789abcdef0123456789abcdef\""), 34, GetParam().json_key);
    EXPECT_EQ(refusal(verify(text)), std::string("manifest: bad shard id ") + GetParam().shown);
}

// An id must be exactly 32 lower-case hex digits. The cases miss that by letter case, by one digit
// less (31), by one digit more (33), by holding a path and by being empty.
INSTANTIATE_TEST_SUITE_P(
    Ids, BadShardIdTest,
    ::testing::Values(NameCase{"UpperCase", "\"0123456789ABCDEF0123456789abcdef\"",
                               "0123456789ABCDEF0123456789abcdef"},
                      NameCase{"TooShort", "\"0123456789abcdef0123456789abcde\"",
                               "0123456789abcdef0123456789abcde"},
                      NameCase{"TooLong", "\"0123456789abcdef0123456789abcdef0\"",
                               "0123456789abcdef0123456789abcdef0"},
                      NameCase{"Path", "\"../../../../../../../../tmp/x\"",
                               "../../../../../../../../tmp/x"},
                      NameCase{"Empty", "\"\"", ""}),
    [](auto const& info) { return std::string(info.param.test_name); });

// Two releases are built from the same input and differ only in how the manifest is written, so
// their parsed tops must be equal.
TEST_F(ManifestTest, ArrayFormReleaseReadsTheSameTopAsTheObjectForm) {
    TempFolder folder;
    auto release_of = [&](testing::ManifestForm form, char const* name) {
        testing::ContentBuilder builder;
        builder.add_file("ui/a.txt", "hello", "base");
        builder.add_pack("forest1", "forest");
        builder.manifest().groups = {"forest"};
        builder.manifest().maps = {{"m1", {"forest"}}};
        builder.set_manifest_form(form);
        return builder.build(folder.path() / name);
    };
    auto object = release_of(testing::ManifestForm::object, "object");
    auto array = release_of(testing::ManifestForm::array, "array");
    // Guards the comparison below: if both forms produced the same bytes, equal tops would prove
    // nothing.
    ASSERT_NE(object.manifest_bytes, array.manifest_bytes);
    auto from_object = verify_manifest(bytes_of(object.manifest_bytes), object.signature);
    auto from_array = verify_manifest(bytes_of(array.manifest_bytes), array.signature);
    ASSERT_TRUE(from_object) << from_object.error();
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(from_object->top, from_array->top);
    EXPECT_EQ(from_array->top.groups, std::vector<std::string>{"forest"});
}

// Checks the round trip first and then the file layout byte by byte, so a change made to the
// writer and the reader together is still noticed.
TEST_F(ManifestTest, SavedManifestReadsBackEqual) {
    TempFolder root;
    auto manifest = verify(manifest_text);
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(write_current_bin(root.path(), *manifest));
    auto saved = read_current_bin(root.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, *manifest);

    auto file = store_tests::read_file(root.path() / "state/current.bin");
    EXPECT_EQ(file.substr(0, 4), "ZOM2");
    auto length = manifest->sig.size();
    // The length is stored in four bytes, lowest first: 300, or 0x012C, would be 2C 01 00 00. The
    // two upper bytes are written as zero here, which holds for signatures shorter than 65536
    // bytes. The braced list keeps the zero bytes in the string.
    EXPECT_EQ(file.substr(4, 4), std::string({static_cast<char>(length & 0xFF),
                                              static_cast<char>(length >> 8), 0, 0}));
    EXPECT_EQ(file.substr(8, length), manifest->sig);
    EXPECT_EQ(file.substr(8 + length), manifest_text);
}

TEST_F(ManifestTest, SavedFileInAFolderWhereAFileStandsFails) {
    TempFolder root;
    // A regular file named state stands where the folder has to be, so the save cannot create its
    // target.
    write_file(root.path() / "state", "file");
    auto manifest = verify(manifest_text);
    ASSERT_TRUE(manifest);
    auto written = write_current_bin(root.path(), *manifest);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().code, 0);
}

// Builds the saved-file layout by hand. The length is a separate argument so that a test can state
// one that disagrees with the signature it passes.
std::string frame(std::string_view sig, std::string_view manifest, std::uint32_t sig_length) {
    std::string file = "ZOM2";
    for (int shift = 0; shift < 32; shift += 8) {
        // The cast keeps the low 8 bits of the shifted value, so the four rounds emit the length
        // from its lowest byte to its highest.
        file.push_back(static_cast<char>(sig_length >> shift));
    }
    file += sig;
    file += manifest;
    return file;
}

TEST_F(ManifestTest, DamagedSavedFilesGiveNothing) {
    TempFolder root;
    auto bytes = bytes_of(manifest_text);
    auto sig = sign(bytes);
    auto path = current_bin_path(root.path());
    auto length = static_cast<std::uint32_t>(sig.size());

    EXPECT_FALSE(read_current_bin(root.path())); // missing
    // A sound frame is read before the damaged ones. It proves that frame() builds what the reader
    // expects, so the failures below come from the damage and not from the helper.
    write_file(path, frame(sig, manifest_text, length));
    EXPECT_TRUE(read_current_bin(root.path())); // the frame itself is right

    // Some cases fail on the frame and others only later. A length equal to the rest leaves no
    // bytes for the manifest. With 0xFFFFFFFF, adding the 8 header bytes in 32 bits would wrap to
    // 7 and look small. The byte 0xFF never occurs in UTF-8, and its length is raised by one so
    // that the frame still fits. A length one too short moves the signature's last byte to the
    // front of the manifest.
    std::vector<std::pair<char const*, std::string>> damaged{
        {"empty", ""},
        {"short", "ZOM2\0\0\0"},
        {"eight bytes, nothing inside", frame("", "", 0)},
        {"wrong magic", "ZOM1" + frame(sig, manifest_text, length).substr(4)},
        {"length one beyond the end", frame(sig, "", length + 1).substr(0, 8 + sig.size())},
        {"length equal to the rest", frame(sig, "", length)},
        {"length near 2^32", frame(sig, manifest_text, 0xFFFFFFFF)},
        {"signature not UTF-8", frame(sig + "\xff", manifest_text, length + 1)},
        {"manifest changed", frame(sig, std::string(manifest_text) + "x", length)},
        {"length cuts the signature", frame(sig, manifest_text, length - 1)},
    };
    for (auto const& [name, content] : damaged) {
        write_file(path, content);
        EXPECT_FALSE(read_current_bin(root.path())) << name;
    }
}

// The second read accepts the same file under the key that signed it, so the first refusal is
// about the key and not about the frame.
TEST_F(ManifestTest, SavedFileSignedByAnotherKeyIsAbsent) {
    TempFolder root;
    auto sig = sign(bytes_of(manifest_text), SignatureKind::other_key);
    write_file(current_bin_path(root.path()),
               frame(sig, manifest_text, static_cast<std::uint32_t>(sig.size())));
    EXPECT_FALSE(read_current_bin(root.path()));
    EXPECT_TRUE(read_current_bin_with_key(root.path(), testing::test_public_key_text("other")));
}

TEST_F(ManifestTest, SavedManifestWithItsRecordIsTakenWithoutItsSignature) {
    TempFolder root;
    auto manifest = verify(manifest_text);
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(write_current_bin(root.path(), *manifest));
    ASSERT_TRUE(std::filesystem::exists(current_sum_path(root.path())));
    // Preset to the other value, so the check below passes only if the read really set it.
    SavedCheck how = SavedCheck::Signature;
    auto saved = read_current_bin(root.path(), &how);
    ASSERT_TRUE(saved);
    EXPECT_EQ(how, SavedCheck::RecordedDigest);
    EXPECT_EQ(*saved, *manifest);
}

// The digest record is a shortcut and never a reason to refuse: when it does not match, the
// signature decides. The three parts pair a bad file with its old record, a good file with a wrong
// record, and a good file and record with another key.
TEST_F(ManifestTest, RecordOfOtherBytesOrAnotherKeyLeadsToTheSignatureCheck) {
    TempFolder root;
    auto manifest = verify(manifest_text);
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(write_current_bin(root.path(), *manifest));
    auto const path = current_bin_path(root.path());
    auto const good = store_tests::read_file(path);

    // A changed byte of the manifest (another build label): the record no longer matches and
    // the signature check refuses the file.
    auto damaged = good;
    auto const build = damaged.find("\"b9\"");
    ASSERT_NE(build, std::string::npos);
    // The match starts at the opening quote, so two further on is the digit: "b9" becomes "b8".
    // The text keeps its length, which leaves the frame intact.
    damaged[build + 2] = '8';
    write_file(path, damaged);
    EXPECT_FALSE(read_current_bin(root.path()));

    // The file back as it was, but a record written for it under another key: checked again.
    write_file(path, good);
    write_file(current_sum_path(root.path()), std::string(64, '0'));
    SavedCheck how = SavedCheck::RecordedDigest;
    EXPECT_TRUE(read_current_bin(root.path(), &how));
    EXPECT_EQ(how, SavedCheck::Signature);

    // Under a key that did not sign it, the record of the built-in key does not count.
    ASSERT_TRUE(write_current_bin(root.path(), *manifest));
    // The record was just written afresh and matches the file. Had it counted for whatever key is
    // asked, this read would have succeeded without looking at the signature.
    EXPECT_FALSE(read_current_bin_with_key(root.path(), testing::test_public_key_text("other")));
}

TEST_F(ManifestTest, RecordingASavedManifestSparesTheNextCheck) {
    TempFolder root;
    auto bytes = bytes_of(manifest_text);
    auto sig = sign(bytes);
    // Written directly and not through write_current_bin, so no record exists and the first read
    // has to check the signature.
    write_file(current_bin_path(root.path()),
               frame(sig, manifest_text, static_cast<std::uint32_t>(sig.size())));
    SavedCheck how = SavedCheck::RecordedDigest;
    auto saved = read_current_bin(root.path(), &how);
    ASSERT_TRUE(saved);
    EXPECT_EQ(how, SavedCheck::Signature);
    // Records what a completed signature check returned. The read that follows finds the matching
    // digest and no longer needs that check.
    record_current_bin(root.path(), *saved);
    EXPECT_TRUE(read_current_bin(root.path(), &how));
    EXPECT_EQ(how, SavedCheck::RecordedDigest);
}

} // namespace
} // namespace zarvo
