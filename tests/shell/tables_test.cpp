/*
 * Checks the shell's built-in permission and asset tables and its helpers for folders, free space
 * and the program's own path. The asset tests use the source tree's ui folder as their reference:
 * they read the files again at run time and compare them with what the table holds. The folder
 * tests set the environment before they call user_folders, because its answers depend on HOME and
 * the XDG variables. The remaining tests query the real file system, partly through a temporary
 * folder of their own.
 */
#include "shell/assets.hpp"
#include "shell/folders.hpp"
#include "shell/permissions.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

namespace zarvo::shell {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error, so it shows up only as a failed comparison in the caller.
std::string read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The set comparison ignores order but fails on a missing command as well as on an extra one.
// Granting the page another command therefore means extending this list too.
TEST(PermissionTableTest, GrantsExactlyThePageInterfacesServicesToMainsOwnPages) {
    auto const table = builtin_permission_table();
    std::set<std::string_view> keys;
    for (auto const& entry : table.entries()) {
        keys.insert(entry.command);
        EXPECT_EQ(entry.grant.window_label, "main");
        EXPECT_TRUE(entry.grant.local_pages_only);
    }
    EXPECT_EQ(keys, (std::set<std::string_view>{
                        "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                        "plugin:event|emit_to", "plugin:dialog|message", "plugin:dialog|open",
                        "plugin:app|name", "plugin:app|version", "plugin:app|identifier",
                        "plugin:window|is_visible"}));
}

TEST(PermissionTableTest, ChecksCommandWindowAndOrigin) {
    struct Case {
        std::string_view command;
        std::string_view label;
        PageOrigin origin;
        bool allowed;
    };
    // Most refused rows change one thing in a row that is allowed. "Main" shows that labels are
    // compared with case, "main*" that a label is not a pattern, and "plugin:dialog|save" that
    // granting two dialog commands does not grant their neighbours.
    Case const cases[] = {
        {"plugin:event|listen", "main", PageOrigin::Local, true},
        {"plugin:dialog|message", "main", PageOrigin::Local, true},
        {"plugin:dialog|open", "main", PageOrigin::Local, true},
        {"plugin:dialog|save", "main", PageOrigin::Local, false},
        {"plugin:event|listen", "game", PageOrigin::Local, false},
        {"plugin:event|listen", "main", PageOrigin::Remote, false},
        {"plugin:event|listen", "Main", PageOrigin::Local, false},
        {"plugin:event|listen", "main*", PageOrigin::Local, false},
        {"plugin:menu|create_default", "main", PageOrigin::Local, false},
        {"plugin:tray|get_by_id", "main", PageOrigin::Local, false},
        {"plugin:image|new", "main", PageOrigin::Local, false},
        {"plugin:window|close", "main", PageOrigin::Local, false},
        {"info", "main", PageOrigin::Local, false}, // the program's commands stand outside
    };
    for (auto const& test : cases) {
        EXPECT_EQ(builtin_permission_table().allows(test.command, test.label, test.origin),
                  test.allowed)
            << test.command << " " << test.label;
    }
}

TEST(AssetTableTest, HoldsEveryPageFileCompressedUnderItsSlashPath) {
    auto const table = builtin_assets();
    std::filesystem::path const ui = std::filesystem::path(ZARVO_SOURCE_DIR) / "ui";
    std::size_t files = 0;
    // Without a ui folder the count stays 0, and the table must then be empty.
    if (std::filesystem::exists(ui)) {
        for (auto const& entry : std::filesystem::directory_iterator(ui)) {
            auto const name = entry.path().filename().string();
            // Subfolders and dot files are not counted, so a table entry for one of them would
            // break the comparison of totals below.
            if (!entry.is_regular_file() || name.starts_with(".")) {
                continue;
            }
            ++files;
            auto asset = table.find("/" + name);
            ASSERT_TRUE(asset) << name;
            EXPECT_EQ(asset->content_type, content_type_for(name));
            // Data that does not compress may grow a little, so 16 bytes of overhead are accepted:
            // a 10-byte file may take up to 26 bytes.
            EXPECT_LE(asset->brotli.size(), asset->size + 16) << name;
            auto bytes = decompress(*asset);
            ASSERT_TRUE(bytes) << name;
            EXPECT_EQ(*bytes, read_file(entry.path())) << name;
        }
    }
    // Every counted file was found under its own name, so equal totals rule out entries that have
    // no file behind them.
    EXPECT_EQ(table.assets().size(), files);
    EXPECT_FALSE(table.find("/missing.html"));
    EXPECT_FALSE(table.find("index.html")); // keys carry the leading "/"
}

TEST(AssetTableTest, CarriesTheScriptHashOfLauncherJs) {
    auto const table = builtin_assets();
    auto const script = std::filesystem::path(ZARVO_SOURCE_DIR) / "ui" / "launcher.js";
    // With no script to hash, the table must report an empty hash, not the digest of empty
    // content.
    if (!std::filesystem::exists(script)) {
        EXPECT_EQ(table.script_hash(), "");
        return;
    }
    auto const text = read_file(script);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    // Base64 turns the 32 digest bytes into 44 characters (11 groups of 4), and EVP_EncodeBlock
    // adds a terminating zero, so 45 of the 64 bytes are used. The returned length leaves that
    // zero out.
    unsigned char encoded[64] = {};
    int const length = EVP_EncodeBlock(encoded, digest, sizeof digest);
    // The single quotes belong to the value: this is the form in which a Content-Security-Policy
    // names a script hash.
    EXPECT_EQ(table.script_hash(),
              "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'");
}

TEST(AssetTableTest, DamagedDataIsAnErrorNotGarbage) {
    static constexpr std::uint8_t junk[] = {1, 2, 3, 4, 5};
    // The five junk bytes take the place of the compressed data, and 100 is the size claimed for
    // the result. The error must name the asset by its path.
    Asset const damaged{"/index.html", "text/html", junk, 100};
    auto bytes = decompress(damaged);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "asset /index.html: cannot be decompressed");
}

// Only the last extension counts: "/archive.webp.bin" is judged by ".bin", not by ".webp". An
// unknown or absent extension gives the general binary type.
TEST(AssetTableTest, ContentTypesByExtension) {
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    for (auto const& [path, type] :
         {Case{"/index.html", "text/html; charset=utf-8"},
          Case{"/launcher.css", "text/css; charset=utf-8"},
          Case{"/launcher.js", "text/javascript; charset=utf-8"}, Case{"/logo.webp", "image/webp"},
          Case{"/bg.webp", "image/webp"}, Case{"/x.json", "application/json"},
          Case{"/noextension", "application/octet-stream"},
          Case{"/archive.webp.bin", "application/octet-stream"}}) {
        EXPECT_EQ(content_type_for(path), type) << path;
    }
}

using zarvo::testing::ScopedEnvironment;

// Each variable takes a different route: an absolute value is used as given, an unset one gives
// way to the default below HOME, and a relative one is treated as if it were unset.
TEST(UserFoldersTest, FollowXdgAndFallBackToHome) {
    ScopedEnvironment environment;
    environment.set("HOME", "/home/player");
    environment.set("XDG_CONFIG_HOME", "/xdg/config");
    environment.set("XDG_DATA_HOME", std::nullopt);
    environment.set("XDG_CACHE_HOME", "relative/cache"); // not absolute: ignored
    auto folders = user_folders("test.zarvoonline.www");
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->config, "/xdg/config/test.zarvoonline.www");
    EXPECT_EQ(folders->data, "/home/player/.local/share/test.zarvoonline.www");
    EXPECT_EQ(folders->local_data, folders->data);
    // data_home is the base folder alone, while data has the application identifier appended.
    EXPECT_EQ(folders->data_home, "/home/player/.local/share");
    EXPECT_EQ(folders->cache, "/home/player/.cache/test.zarvoonline.www");
}

TEST(UserFoldersTest, WithoutAHomeUnnamedFoldersFallBackToTheTemporaryFolder) {
    ScopedEnvironment environment;
    environment.set("HOME", std::nullopt);
    environment.set("XDG_CONFIG_HOME", std::nullopt);
    environment.set("XDG_DATA_HOME", "/d");
    environment.set("XDG_CACHE_HOME", std::nullopt);
    auto folders = user_folders("test.zarvoonline.www");
    ASSERT_TRUE(folders);
    // No configuration folder: settings.json then lies in the temporary folder.
    EXPECT_EQ(folders->config, "");
    EXPECT_EQ(folders->data, "/d/test.zarvoonline.www");
    EXPECT_EQ(folders->data_home, "/d");
    EXPECT_EQ(folders->cache,
              std::filesystem::temp_directory_path() / "test.zarvoonline.www" / "cache");
    // The environment is read anew on each call, so the second call sees this change. With no base
    // left, data_home is empty although data still gets a place in the temporary folder.
    environment.set("XDG_DATA_HOME", std::nullopt);
    folders = user_folders("test.zarvoonline.www");
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->data_home, "");
    EXPECT_EQ(folders->data,
              std::filesystem::temp_directory_path() / "test.zarvoonline.www" / "data");
}

// The identifier becomes one folder name below each base. An empty one or "." would name the base
// itself, while ".." or a slash would lead somewhere else.
TEST(UserFoldersTest, RefuseIdentifiersThatWouldLeaveTheFolder) {
    for (auto const* id : {"", "..", ".", "a/b", "../x"}) {
        auto folders = user_folders(id);
        ASSERT_FALSE(folders) << id;
        EXPECT_EQ(folders.error(), "shell: bad application identifier");
    }
}

TEST(DialogStartFolderTest, TheNearestExistingFolderOfTheWantedOne) {
    zarvo::testing::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "games");
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the checks run.
    std::ofstream(folder.path() / "games" / "a-file") << "x";
    EXPECT_EQ(dialog_start_folder(folder.path() / "games"), folder.path() / "games");
    EXPECT_EQ(dialog_start_folder(folder.path() / "games" / "Zarvo Online" / "deeper"),
              folder.path() / "games");
    // "a-file" exists but is not a folder, so the search must go on past it to "games".
    EXPECT_EQ(dialog_start_folder(folder.path() / "games" / "a-file" / "x"),
              folder.path() / "games");
    EXPECT_EQ(dialog_start_folder(""), std::nullopt);
}

TEST(FreeSpaceTest, AMissingPathIsAskedOfItsNearestExistingParent) {
    auto const base = std::filesystem::temp_directory_path();
    auto const here = free_space(base);
    auto const deeper = free_space(base / "zarvo-not-there" / "a" / "b");
    ASSERT_TRUE(here);
    ASSERT_TRUE(deeper);
    EXPECT_GT(*here, 0u);
    // The same volume: equal up to what other processes write meanwhile.
    auto const difference = *here > *deeper ? *here - *deeper : *deeper - *here;
    EXPECT_LT(difference, 64u * 1024 * 1024);
    EXPECT_TRUE(free_space("relative/not/there")); // relative paths start at the working folder
}

TEST(ExecutableTest, NamesTheRunningProgram) {
    auto path = current_executable();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    // This is the file name of the test binary, so renaming that build target means changing this
    // line.
    EXPECT_EQ(path->filename(), "shell_unit_tests");
}

} // namespace
} // namespace zarvo::shell
