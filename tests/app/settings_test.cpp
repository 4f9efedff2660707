/*
 * Follows the launcher's settings from the bytes of a JSON file to the install folder that results
 * from them. Parsing is all or nothing: input that breaks a rule gives a Settings with no field
 * present, the same result as a missing file. The install folder is taken from ZO_INSTALL_DIR,
 * then the settings file, then the data folder, then the temporary folder, and the fixtures
 * control these sources so that the user's own environment does not decide a result. The last
 * tests cover the UTF-16 text in which the chosen folder is recorded.
 */
#include "app/settings.hpp"

#include "app_fixture.hpp"
#include "shell/folders.hpp"
#include "support/private_mounts.hpp"
#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

using test::write_file;
using zarvo::testing::in_private_mounts;
using zarvo::testing::mount_read_only;
using zarvo::testing::ScopedEnvironment;
using zarvo::testing::TempFolder;

// The values stand in the order install_dir, lang, hd_rate_mb, which is also the order the array
// form of the file uses.
Settings all_set() {
    return Settings{"/games/zarvo", "en", 1.5};
}

struct ParseCase {
    // Becomes part of the test's name through the lambda at the end of the table, so it must be
    // unique and made of letters, digits or underscores.
    char const* name;
    std::string bytes;
    Settings expected;
};

class SettingsParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsParseTest, ReadsAsExpected) {
    // The whole Settings is compared, so a field left over from a half-read input fails the row.
    EXPECT_EQ(parse_settings(GetParam().bytes), GetParam().expected);
}

// The array form goes by position and needs exactly three elements. A repeated key voids the
// object even if the key is unknown, and one field of the wrong type discards the good ones too:
// LangNumber loses its install_dir. An integer too large for 64 bits is still read as the double
// 1e23, but 1e400 is beyond a double and voids the input.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsParseTest,
    ::testing::Values(
        ParseCase{"Object", R"({"install_dir":"/games/zarvo","lang":"en","hd_rate_mb":1.5})",
                  all_set()},
        ParseCase{
            "ObjectWithSurroundingWhitespace",
            " \t\r\n{\"install_dir\": \"/games/zarvo\", \"lang\": \"en\", \"hd_rate_mb\": 1.5}"
            "\n\r\t ",
            all_set()},
        ParseCase{"UnknownKeySkipped",
                  R"({"theme":{"a":[1,{"b":2}]},"install_dir":"/games/zarvo","lang":"en",)"
                  R"("hd_rate_mb":1.5,"x":null})",
                  all_set()},
        ParseCase{"MissingKeysAbsent", R"({"lang":"tr"})",
                  Settings{std::nullopt, "tr", std::nullopt}},
        ParseCase{"NullsAbsent", R"({"install_dir":null,"lang":null,"hd_rate_mb":null})",
                  Settings{}},
        ParseCase{"ArrayOfThree", R"(["/games/zarvo","en",1.5])", all_set()},
        ParseCase{"ArrayWithNulls", R"([null,"en",null])",
                  Settings{std::nullopt, "en", std::nullopt}},
        ParseCase{"IntegerRate", R"({"hd_rate_mb":8})", Settings{std::nullopt, std::nullopt, 8.0}},
        ParseCase{"NegativeRate", R"({"hd_rate_mb":-2})",
                  Settings{std::nullopt, std::nullopt, -2.0}},
        ParseCase{"EmptyObject", "{}", Settings{}},
        ParseCase{"ArrayOfTwo", R"(["/games/zarvo","en"])", Settings{}},
        ParseCase{"ArrayOfFour", R"(["/games/zarvo","en",1.5,null])", Settings{}},
        ParseCase{"ArrayWithNestedValue", R"([["x"],"en",1.5])", Settings{}},
        ParseCase{"DuplicateKey", R"({"install_dir":"/a","install_dir":"/b"})", Settings{}},
        ParseCase{"DuplicateUnknownKey", R"({"x":1,"x":2,"lang":"en"})", Settings{}},
        ParseCase{"TrailingText", R"({"lang":"en"} x)", Settings{}},
        ParseCase{"TwoValues", R"({"lang":"en"}{})", Settings{}},
        ParseCase{"LangNumber", R"({"install_dir":"/a","lang":5})", Settings{}},
        ParseCase{"InstallDirObject", R"({"install_dir":{}})", Settings{}},
        ParseCase{"RateString", R"({"hd_rate_mb":"8"})", Settings{}},
        ParseCase{"RateBoolean", R"({"hd_rate_mb":true})", Settings{}},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{\"lang\":\"en\"}", Settings{}},
        ParseCase{"TopLevelString", R"("en")", Settings{}},
        ParseCase{"TopLevelNull", "null", Settings{}}, ParseCase{"Empty", "", Settings{}},
        ParseCase{"Truncated", R"({"lang":"en")", Settings{}},
        ParseCase{"Comment", "{/* c */\"lang\":\"en\"}", Settings{}},
        ParseCase{"HugeIntegerRate", R"({"hd_rate_mb":100000000000000000000000})",
                  Settings{std::nullopt, std::nullopt, 1e23}},
        ParseCase{"RateOutOfRange", R"({"hd_rate_mb":1e400})", Settings{}},
        ParseCase{"BadUtf8InString", "{\"lang\":\"\xFF\"}", Settings{}}),
    [](::testing::TestParamInfo<ParseCase> const& info) { return std::string(info.param.name); });

TEST(SettingsSaveTest, AllAbsentIsThreeNulls) {
    // Absent fields are written as null and not left out, so the three keys appear even for empty
    // settings.
    EXPECT_EQ(save_settings(Settings{}),
              "{\n  \"install_dir\": null,\n  \"lang\": null,\n  \"hd_rate_mb\": null\n}");
}

TEST(SettingsSaveTest, ExactLayoutWithEscapes) {
    // The backslash, quote, newline and control byte 0x01 need escapes in JSON, while the two
    // UTF-8 bytes of "ü" pass through as they are.
    Settings const settings{"C:\\Games \"Z\"\n", "t\xC3\xBCrk\x01", 1.5};
    EXPECT_EQ(save_settings(settings), "{\n  \"install_dir\": \"C:\\\\Games \\\"Z\\\"\\n\",\n"
                                       "  \"lang\": \"t\xC3\xBCrk\\u0001\",\n"
                                       "  \"hd_rate_mb\": 1.5\n}");
}

TEST(SettingsSaveTest, WholeRateKeepsItsFraction) {
    // The file holds the integer 8, but the field is a double, so the rewrite gives 8.0.
    Settings const read = parse_settings(R"({"hd_rate_mb":8})");
    EXPECT_EQ(save_settings(read),
              "{\n  \"install_dir\": null,\n  \"lang\": null,\n  \"hd_rate_mb\": 8.0\n}");
}

TEST(SettingsSaveTest, NonFiniteRateIsNull) {
    Settings settings;
    // JSON can express neither infinity nor NaN; writing null keeps the file readable, and the
    // next load sees the rate as absent.
    settings.hd_rate_mb = std::numeric_limits<double>::infinity();
    EXPECT_NE(save_settings(settings).find("\"hd_rate_mb\": null"), std::string::npos);
    settings.hd_rate_mb = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(save_settings(settings).find("\"hd_rate_mb\": null"), std::string::npos);
}

TEST(SettingsSaveTest, UnknownKeyDroppedOnRewrite) {
    // Settings has no place for "theme", so a load followed by a save loses it.
    Settings const read = parse_settings(R"({"theme":"dark","lang":"en"})");
    EXPECT_EQ(save_settings(read),
              "{\n  \"install_dir\": null,\n  \"lang\": \"en\",\n  \"hd_rate_mb\": null\n}");
}

TEST(SettingsSaveTest, WrittenFileReadsBack) {
    for (Settings const& settings :
         {Settings{}, all_set(), Settings{"/x", std::nullopt, 0.1}, Settings{"", "", 1e20}}) {
        // Empty strings must come back as present but empty, not as absent, and 0.1 and 1e20 must
        // survive the trip through text without any change.
        EXPECT_EQ(parse_settings(save_settings(settings)), settings);
    }
}

TEST(SettingsFileTest, MissingFileIsAllAbsent) {
    TempFolder folder;
    EXPECT_EQ(load_settings_file(folder.path() / "settings.json"), Settings{});
}

TEST(SettingsFileTest, FolderInPlaceOfFileIsAllAbsent) {
    TempFolder folder;
    // The path exists but cannot be read as a file, and that counts as having no settings, not as
    // an error.
    fs::create_directories(folder.path() / "settings.json");
    EXPECT_EQ(load_settings_file(folder.path() / "settings.json"), Settings{});
}

TEST(SettingsFileTest, PathInConfigFolderOrTemporaryFolder) {
    EXPECT_EQ(settings_path_in(fs::path("/home/p/.config/id")), "/home/p/.config/id/settings.json");
    // With no config folder the file lies directly in the temporary folder, without a subfolder.
    EXPECT_EQ(settings_path_in(std::nullopt), fs::temp_directory_path() / "settings.json");
}

class InstallDirTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in the order they are declared, and the
    // two paths below are built from this folder.
    TempFolder folder;
    fs::path settings = folder.path() / "config" / "settings.json";
    fs::path data_home = folder.path() / "data";
    // Removes a value inherited from the calling shell, which would otherwise win over the sources
    // under test. Tests that need the variable set it through a second object.
    ScopedEnvironment no_override{"ZO_INSTALL_DIR", std::nullopt};

    // The settings file is not created here, so a test that writes none falls through to the data
    // folder.
    InstallDirSources sources() const { return InstallDirSources{settings, data_home}; }
};

TEST_F(InstallDirTest, EnvironmentWinsOverSettings) {
    write_file(settings, R"({"install_dir":"/from/settings"})");
    // The trailing space is deliberate input: the value must come back untrimmed.
    ScopedEnvironment const variable("ZO_INSTALL_DIR", "/from/env ");
    EXPECT_EQ(resolve_install_dir_from(sources()), "/from/env ");
}

TEST_F(InstallDirTest, EmptyEnvironmentValueIsUsedUnchanged) {
    // Set but empty is not the same as unset: the result is an empty path, and the later sources
    // are not consulted.
    ScopedEnvironment const variable("ZO_INSTALL_DIR", "");
    EXPECT_EQ(resolve_install_dir_from(sources()), "");
}

TEST_F(InstallDirTest, InvalidUtf8EnvironmentValueCountsAsUnset) {
    write_file(settings, R"({"install_dir":"/from/settings"})");
    // The byte 0xFF cannot occur in UTF-8, so the value is passed over and the next source
    // decides.
    ScopedEnvironment const variable("ZO_INSTALL_DIR", "/bad\xFF");
    EXPECT_EQ(resolve_install_dir_from(sources()), "/from/settings");
}

TEST_F(InstallDirTest, SettingsWinOverTheDataFolder) {
    // A relative path is handed back as written, not joined to a base folder.
    write_file(settings, R"({"install_dir":"relative/dir"})");
    EXPECT_EQ(resolve_install_dir_from(sources()), "relative/dir");
}

TEST_F(InstallDirTest, WithoutADataFolderTheTemporaryFolderHoldsIt) {
    InstallDirSources odd = sources();
    // No settings file is written either, so the search runs to its last resort.
    odd.data_home.reset();
    EXPECT_EQ(resolve_install_dir_from(odd), fs::temp_directory_path() / "Zarvo Online");
}

TEST_F(InstallDirTest, MalformedSettingsAreIgnored) {
    // The repeated key voids the whole file, so neither /a nor /b is chosen.
    write_file(settings, R"({"install_dir":"/a","install_dir":"/b"})");
    EXPECT_EQ(resolve_install_dir_from(sources()), data_home / "Zarvo Online");
}

// The default as the program composes it: the shell's folders named from the environment, then
// the install folder from them, with a writable program folder that must not be used.
class DefaultInstallDirTest : public ::testing::Test {
protected:
    TempFolder folder;
    ScopedEnvironment environment;
    test::FakeShellApp app;

    // Leaves HOME and XDG_DATA_HOME unset so that each test sets just the ones it is about. The
    // config folder points into the temporary folder, which keeps the user's own settings file
    // from deciding the result.
    DefaultInstallDirTest() {
        environment.set("ZO_INSTALL_DIR", std::nullopt);
        environment.set("XDG_CONFIG_HOME", (folder.path() / "config-home").string());
        environment.set("XDG_DATA_HOME", std::nullopt);
        environment.set("HOME", std::nullopt);
        // The folder has to exist, because a test below calls fs::is_empty on it and that throws
        // for a missing path.
        fs::create_directories(folder.path() / "bin");
        app.set_executable(folder.path() / "bin" / "zarvo-launcher");
    }

    // Reads the environment anew on each call, so a test can change a variable and call again. It
    // also hands the folders to the app, which settings_path needs later.
    fs::path resolved() {
        auto const folders = shell::user_folders("test.zarvoonline.www");
        if (!folders) {
            // Returning the error as a path makes the caller's comparison fail with the reason in
            // its output.
            return "user folders: " + folders.error();
        }
        app.set_folders(*folders);
        return resolve_install_dir(app);
    }
};

TEST_F(DefaultInstallDirTest, XdgDataHomeHoldsTheProductFolder) {
    environment.set("HOME", "/home/player");
    environment.set("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(resolved(), "/xdg/data/Zarvo Online");
}

TEST_F(DefaultInstallDirTest, WithoutXdgDataHomeTheHomeDataFolderHoldsIt) {
    environment.set("HOME", "/home/player");
    EXPECT_EQ(resolved(), "/home/player/.local/share/Zarvo Online");
    environment.set("XDG_DATA_HOME", "relative/data"); // not absolute: ignored
    EXPECT_EQ(resolved(), "/home/player/.local/share/Zarvo Online");
}

TEST_F(DefaultInstallDirTest, NeverTheWritableProgramFolder) {
    environment.set("HOME", "/home/player");
    // The result ends in the product folder, so its parent is the folder that was picked.
    EXPECT_NE(resolved().parent_path(), folder.path() / "bin");
    EXPECT_TRUE(fs::is_empty(folder.path() / "bin"));
}

TEST_F(DefaultInstallDirTest, WithoutAHomeSettingsAndInstallUseTheTemporaryFolder) {
    environment.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(resolved(), fs::temp_directory_path() / "Zarvo Online");
    // Depends on the resolved() call above, which gave the app its folders; the order of these two
    // checks matters.
    EXPECT_EQ(settings_path(app), fs::temp_directory_path() / "settings.json");
}

TEST(InstallDirTextTest, AsciiFolderIsBomAndUtf16) {
    std::string const bytes = install_dir_txt_bytes("C:\\Games");
    // FF FE is the byte order mark of little-endian UTF-16, in which an ASCII character is its own
    // byte followed by a zero byte.
    std::string expected = "\xFF\xFE";
    for (char character : std::string("C:\\Games")) {
        expected.push_back(character);
        expected.push_back('\0');
    }
    // Two bytes for the mark plus eight characters of two bytes each.
    EXPECT_EQ(bytes.size(), 18u);
    EXPECT_EQ(bytes, expected);
}

TEST(InstallDirTextTest, OutsideBasicPlaneIsSurrogatePair) {
    // "é" then U+1F3AE.
    std::string const bytes = install_dir_txt_bytes("\xC3\xA9\xF0\x9F\x8E\xAE");
    // U+1F3AE less 0x10000 is 0xF3AE. Its upper ten bits, 0x3C, give D83C and its lower ten,
    // 0x3AE, give DFAE, each stored low byte first. The length 8 is passed because the literal
    // contains a zero byte.
    EXPECT_EQ(bytes, std::string("\xFF\xFE\xE9\x00\x3C\xD8\xAE\xDF", 8));
}

TEST(InstallDirTextTest, InvalidNameGetsReplacementCharacter) {
    // The bad byte turns into U+FFFD, which is EF BF BD in UTF-8 and FD FF in little-endian
    // UTF-16.
    EXPECT_EQ(display_text(fs::path("/g\xFFx")), "/g\xEF\xBF\xBDx");
    // The literal is split after \xFE because the "a" that follows is a hexadecimal digit and
    // would be read as part of the escape.
    EXPECT_EQ(install_dir_txt_bytes(fs::path("a\xFF")), std::string("\xFF\xFE"
                                                                    "a\x00\xFD\xFF",
                                                                    6));
}

} // namespace
} // namespace zarvo
