// The pieces of the self-update: version order, the release record, addresses, the strict
// package reader and the installer.

#include "app/self_update_install.hpp"
#include "app/self_update_package.hpp"
#include "app/self_update_service.hpp"
#include "config/app_config.hpp"
#include "package_builder.hpp"
#include "support/content_builder.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing::build_package;
using testing::Compression;
using testing::read_file;
using testing::TestEntry;
using testing::TestEntryKind;
using testing::write_file;

// A text that does not parse is reported as a failure, and the default version stands in for it,
// so the test goes on to its other comparisons.
SemanticVersion version(std::string_view text) {
    auto parsed = parse_semantic_version(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(SemanticVersion{});
}

// A view, not a copy: the string must outlive the span. A temporary passed straight in lasts until
// the end of the full expression.
std::span<std::uint8_t const> bytes_of(std::string const& text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

unsigned mode_of(fs::path const& path) {
    // Zeroed first, so a path that can't be read gives mode 0 instead of chance bits.
    struct stat facts {};
    ::stat(path.c_str(), &facts);
    // 07777 keeps the set-id and sticky bits beside the nine permission bits, so a comparison with
    // 0755 also proves that none of them is set.
    return facts.st_mode & 07777u;
}

// ---- versions ----

TEST(VersionOrderTest, EachSortsBeforeTheNext) {
    // Neighbours are chosen where a plain text comparison goes wrong: 0.2.1 before 0.10.0 and
    // beta.2 before beta.11 need numbers compared as numbers, and 1.0.0-rc.1 before 1.0.0 puts a
    // pre-release ahead of its release.
    std::vector<std::string_view> const ascending = {
        "0.2.0",       "0.2.1",         "0.10.0",
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1",
        "2.0.0"};
    // Thirteen versions give twelve neighbouring pairs, each compared both ways, so an order that
    // holds in one direction only is caught.
    for (std::size_t index = 0; index + 1 < ascending.size(); ++index) {
        EXPECT_EQ(compare_versions(version(ascending[index]), version(ascending[index + 1])),
                  std::strong_ordering::less)
            << ascending[index] << " < " << ascending[index + 1];
        EXPECT_EQ(compare_versions(version(ascending[index + 1]), version(ascending[index])),
                  std::strong_ordering::greater)
            << ascending[index + 1] << " > " << ascending[index];
    }
}

TEST(VersionOrderTest, BuildMetadataIsIgnored) {
    // Two builds of one version count as equal, so neither is newer than the other.
    EXPECT_EQ(compare_versions(version("1.2.3+b1"), version("1.2.3+b2")),
              std::strong_ordering::equal);
    EXPECT_EQ(compare_versions(version("0.2.0"), version("0.2.0")), std::strong_ordering::equal);
}

// ---- the release record ----

constexpr std::string_view record_url = "http://127.0.0.1:8080/desktop/launcher/linux-x86_64.json";

TEST(ReleaseRecordTest, ReadsAllFourFieldsAndResolvesARelativeUrl) {
    // The raw string hands the \n to the JSON parser as an escape, so the signature comes out with
    // a real line break. The extra field "x" shows that unknown fields do no harm.
    auto const release = read_release_record(
        R"({"version":"0.3.0-rc.1","url":"pkg/z.tar.gz","size":1234,"signature":"sig\ntext","x":1})",
        record_url);
    ASSERT_TRUE(release.has_value()) << release.error();
    EXPECT_EQ(release->version_text, "0.3.0-rc.1");
    EXPECT_EQ(release->version, (SemanticVersion{0, 3, 0, "rc.1", ""}));
    // The relative address replaces the last part of the record's own: linux-x86_64.json goes and
    // pkg/z.tar.gz takes its place.
    EXPECT_EQ(release->package_url, "http://127.0.0.1:8080/desktop/launcher/pkg/z.tar.gz");
    EXPECT_EQ(release->size, 1234u);
    EXPECT_EQ(release->signature, "sig\ntext");
}

TEST(ReleaseRecordTest, RefusesMalformedRecords) {
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    // The messages are compared whole, so a change of wording has to be made here too. A missing
    // text and a text of the wrong type share one message, and a size is refused as negative, as a
    // fraction and as a quoted number.
    Case const cases[] = {
        {"not json", "release record: not a JSON object"},
        {"[]", "release record: not a JSON object"},
        {R"({"url":"a","size":1,"signature":"s"})",
         "release record: \"version\", \"url\" and \"signature\" must be texts"},
        {R"({"version":"1.0.0","url":7,"size":1,"signature":"s"})",
         "release record: \"version\", \"url\" and \"signature\" must be texts"},
        {R"({"version":"1.0.0","url":"a","size":-1,"signature":"s"})",
         "release record: \"size\" must be a whole number of bytes"},
        {R"({"version":"1.0.0","url":"a","size":1.5,"signature":"s"})",
         "release record: \"size\" must be a whole number of bytes"},
        {R"({"version":"1.0.0","url":"a","size":"1","signature":"s"})",
         "release record: \"size\" must be a whole number of bytes"},
        {R"({"version":"1.0","url":"a","size":1,"signature":"s"})",
         "release record: version 1.0: not a semantic version"},
        {R"({"version":"1.0.0","url":"","size":1,"signature":"s"})",
         "release record: \"url\" is empty"},
    };
    for (auto const& item : cases) {
        auto const release = read_release_record(item.json, record_url);
        // Asserted first, because error() has a meaning only for a failed result.
        ASSERT_FALSE(release.has_value()) << item.json;
        EXPECT_EQ(release.error(), item.error) << item.json;
    }
}

TEST(ResolveUrlTest, AbsoluteRootedAndRelativeReferences) {
    struct Case {
        std::string_view base;
        std::string_view reference;
        std::string_view expected;
    };
    Case const cases[] = {
        {"https://h/desktop/launcher/linux.json", "https://cdn/x.tar.gz", "https://cdn/x.tar.gz"},
        {"https://h/desktop/launcher/linux.json", "/files/x.tar.gz", "https://h/files/x.tar.gz"},
        {"https://h/desktop/launcher/linux.json", "x.tar.gz",
         "https://h/desktop/launcher/x.tar.gz"},
        {"https://h/desktop/launcher/linux.json?a=b/c", "x.tar.gz",
         "https://h/desktop/launcher/x.tar.gz"},
        {"https://h", "x.tar.gz", "https://h/x.tar.gz"},
    };
    for (auto const& item : cases) {
        EXPECT_EQ(resolve_url(item.base, item.reference), item.expected) << item.reference;
    }
}

TEST(UpdaterSettingsTest, PlainHttpOnlyWhenAllowed) {
    // One configuration is changed step by step through the test, so the order of the steps
    // matters: built in, plain HTTP address, override, no settings at all.
    auto config = builtin_config();
    auto http = net::HttpClient::create();
    ASSERT_TRUE(http.has_value());
    // The path is just an argument that create() needs; nothing is installed there.
    InstallTarget const target = install_target_for("/opt/z/bin/zarvo-launcher", std::nullopt);
    EXPECT_TRUE(Updater::create(config.plugins, *http, "0.2.0", target).has_value());

    // Written straight into the settings, the address carries no permission for plain HTTP, and
    // create() refuses it.
    config.plugins["updater"]["endpoints"] = {"http://127.0.0.1:1/launcher.json"};
    auto const refused = Updater::create(config.plugins, *http, "0.2.0", target);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "the update address http://127.0.0.1:1/launcher.json is plain HTTP; only https is "
              "allowed");

    // The same address goes through once it is set by the override, so what counts is how it was
    // given and not the address alone.
    ASSERT_TRUE(override_update_endpoint(config, "http://127.0.0.1:1/launcher.json"));
    EXPECT_TRUE(Updater::create(config.plugins, *http, "0.2.0", target).has_value());

    config.plugins.erase("updater");
    auto const missing = Updater::create(config.plugins, *http, "0.2.0", target);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "no updater settings");
}

// ---- the package reader ----

TEST(PackageReaderTest, ReadsFilesAndFoldersWithTheirModes) {
    // Four entries go in and three come out: "./" is the root itself and disappears. The others
    // test the cleaning of paths, as "share/./a//b.txt" becomes "share/a/b.txt", and of modes, as
    // 04755 becomes 0755.
    std::string const package = build_package({
        {"./", TestEntryKind::Folder, "", 0755, ""},
        {"bin/", TestEntryKind::Folder, "", 0755, ""},
        {"./bin/zarvo-launcher", TestEntryKind::File, "program", 04755, ""},
        {"share/./a//b.txt", TestEntryKind::File, "text", 0640, ""},
    });
    auto const entries = read_package(bytes_of(package));
    ASSERT_TRUE(entries.has_value()) << entries.error();
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].path, "bin");
    EXPECT_EQ((*entries)[0].kind, PackageEntryKind::Folder);
    EXPECT_EQ((*entries)[1].path, "bin/zarvo-launcher");
    EXPECT_EQ((*entries)[1].contents, "program");
    EXPECT_EQ((*entries)[1].mode, 0755u); // set-id bits dropped
    EXPECT_EQ((*entries)[2].path, "share/a/b.txt");
    EXPECT_EQ((*entries)[2].mode, 0640u);
}

TEST(PackageReaderTest, RefusesTheWholePackageForOneBadEntry) {
    struct Case {
        std::string name;
        TestEntry entry;
        std::string error;
    };
    // The messages quote the path as the reader reports it. "share/../../x" is refused for holding
    // "..", without working out where it leads, and "./bin/zarvo-launcher" counts as a repeat
    // because names are compared after cleaning.
    std::vector<Case> const cases = {
        {"symlink",
         {"bin/link", TestEntryKind::Symlink, "", 0777, "/etc/passwd"},
         "package: the link bin/link is refused"},
        {"hardlink",
         {"bin/hard", TestEntryKind::Hardlink, "", 0644, "bin/zarvo-launcher"},
         "package: the link bin/hard is refused"},
        {"device",
         {"dev/null", TestEntryKind::CharacterDevice, "", 0644, ""},
         "package: dev/null is refused: neither a regular file nor a folder"},
        {"fifo",
         {"bin/pipe", TestEntryKind::Fifo, "", 0644, ""},
         "package: bin/pipe is refused: neither a regular file nor a folder"},
        {"absolute",
         {"/etc/cron.d/x", TestEntryKind::File, "x", 0644, ""},
         "package: the absolute path /etc/cron.d/x is refused"},
        {"parent",
         {"../x", TestEntryKind::File, "x", 0644, ""},
         "package: the path ../x is refused: it holds \"..\""},
        {"inner parent",
         {"share/../../x", TestEntryKind::File, "x", 0644, ""},
         "package: the path share/../../x is refused: it holds \"..\""},
        {"twice",
         {"./bin/zarvo-launcher", TestEntryKind::File, "again", 0755, ""},
         "package: bin/zarvo-launcher is in the package twice"},
    };
    for (auto const& item : cases) {
        // The bad entry stands between two good ones, so the reader must give up the entry it has
        // already read and not carry on to the next.
        std::string const package = build_package({
            {"bin/zarvo-launcher", TestEntryKind::File, "program", 0755, ""},
            item.entry,
            {"share/z.txt", TestEntryKind::File, "z", 0644, ""},
        });
        auto const entries = read_package(bytes_of(package));
        ASSERT_FALSE(entries.has_value()) << item.name;
        EXPECT_EQ(entries.error(), item.error) << item.name;
    }
}

TEST(PackageReaderTest, RefusesWhatIsNotAWholeGzipTar) {
    // The contents are large and uniform, so they compress well; cutting the compressed bytes in
    // half gives a stream that begins correctly and breaks off.
    std::string const good = build_package(
        {{"bin/zarvo-launcher", TestEntryKind::File, std::string(100000, 'p'), 0755, ""}});
    std::string const plain = build_package(
        {{"bin/zarvo-launcher", TestEntryKind::File, "p", 0755, ""}}, Compression::None);
    struct Case {
        std::string name;
        std::string bytes;
        std::string prefix;
    };
    // Only the beginning of each message is fixed here. An archive without entries is refused as
    // well, though it is complete and compressed.
    std::vector<Case> const cases = {
        {"empty", "", "package: not a"},
        {"garbage", "this is not an archive at all, not even close to one......", "package: not a"},
        {"plain tar", plain, "package: not gzip-compressed"},
        {"truncated", good.substr(0, good.size() / 2), "package: "},
        {"empty archive", build_package({}), "package: "},
    };
    for (auto const& item : cases) {
        auto const entries = read_package(bytes_of(item.bytes));
        ASSERT_FALSE(entries.has_value()) << item.name;
        EXPECT_TRUE(entries.error().starts_with(item.prefix))
            << item.name << ": " << entries.error();
    }
}

// ---- the installer ----

class InstallerTest : public ::testing::Test {
protected:
    // Each file has a part to play: the program and replaced.txt are overwritten by packages,
    // while kept.txt, which the successful installation does not name, must outlive it.
    InstallerTest() {
        write_file(prefix_ / "bin" / "zarvo-launcher", "old program");
        fs::permissions(prefix_ / "bin" / "zarvo-launcher", fs::perms(0755));
        write_file(prefix_ / "share" / "kept.txt", "not in the package");
        write_file(prefix_ / "share" / "replaced.txt", "old text");
    }

    // The entries go through the real reader, so the installer gets them with paths and modes
    // already cleaned, as in an update. A package the reader refuses is reported and becomes an
    // empty list.
    std::vector<PackageEntry> package(std::vector<TestEntry> const& entries) {
        auto read = read_package(bytes_of(build_package(entries)));
        EXPECT_TRUE(read.has_value()) << read.error();
        return read.value_or(std::vector<PackageEntry>{});
    }

    // Every file under the prefix with its bytes and mode.
    std::map<std::string, std::string> snapshot() const {
        // Keyed by relative path, so two snapshots differ when a file or folder appears or
        // vanishes and when bytes or a file's mode change. The mode is printed in decimal: the
        // program starts as "old program mode 493", which is 0755. The modes of folders are not
        // recorded.
        std::map<std::string, std::string> files;
        for (auto const& item : fs::recursive_directory_iterator(prefix_)) {
            std::string const relative = fs::relative(item.path(), prefix_).string();
            if (item.is_regular_file()) {
                files[relative] =
                    read_file(item.path()) + " mode " + std::to_string(mode_of(item.path()));
            } else {
                files[relative] = "folder";
            }
        }
        return files;
    }

    // nullopt means that the program does not run from an AppImage, so the target is a whole
    // installed tree.
    InstallTarget target() const {
        return install_target_for(prefix_ / "bin" / "zarvo-launcher", std::nullopt);
    }

    testing::TempFolder folder_;
    fs::path const prefix_ = folder_.path() / "prefix";
};

TEST_F(InstallerTest, ReplacesNamedFilesKeepsOthersAndSetsModes) {
    // Covers a replaced program, a replaced file with a new mode, a file whose folders don't exist
    // yet and a folder that is an entry of its own.
    auto const entries = package({
        {"bin/zarvo-launcher", TestEntryKind::File, "new program", 0755, ""},
        {"share/replaced.txt", TestEntryKind::File, "new text", 0600, ""},
        {"lib/zarvo-launcher/webkit-extensions/x.so", TestEntryKind::File, "so", 0644, ""},
        {"share/empty/", TestEntryKind::Folder, "", 0700, ""},
    });
    ASSERT_TRUE(install_package(target(), entries).has_value());
    EXPECT_EQ(read_file(prefix_ / "bin" / "zarvo-launcher"), "new program");
    EXPECT_EQ(mode_of(prefix_ / "bin" / "zarvo-launcher"), 0755u);
    EXPECT_EQ(read_file(prefix_ / "share" / "replaced.txt"), "new text");
    // The package's mode wins over that of the file it replaces.
    EXPECT_EQ(mode_of(prefix_ / "share" / "replaced.txt"), 0600u);
    EXPECT_EQ(read_file(prefix_ / "share" / "kept.txt"), "not in the package");
    EXPECT_EQ(read_file(prefix_ / "lib" / "zarvo-launcher" / "webkit-extensions" / "x.so"), "so");
    EXPECT_TRUE(fs::is_directory(prefix_ / "share" / "empty"));
    // Staged files carry this suffix until they are moved into place, so none may remain after a
    // success.
    for (auto const& [path, what] : snapshot()) {
        EXPECT_FALSE(path.ends_with(".zo-new")) << path;
    }
}

TEST_F(InstallerTest, RefusalsLeaveEveryFileAsItWas) {
    // Made before the snapshot, so a package file of this name meets a folder and the folder
    // itself counts as part of the state to keep.
    fs::create_directories(prefix_ / "share" / "folder.txt");
    auto const before = snapshot();
    struct Case {
        std::string name;
        std::vector<TestEntry> entries;
        std::string error;
    };
    // In the last three cases a valid entry comes before the bad one, so a refusal must also hold
    // back or undo what came first. lib/new/deep.txt even needs new folders, which the snapshot
    // would show if they stayed behind.
    std::vector<Case> const cases = {
        {"no program",
         {{"share/replaced.txt", TestEntryKind::File, "new", 0644, ""}},
         "cannot install the update: the package has no bin/zarvo-launcher"},
        {"file over a folder",
         {{"share/replaced.txt", TestEntryKind::File, "new", 0644, ""},
          {"bin/zarvo-launcher", TestEntryKind::File, "new", 0755, ""},
          {"share/folder.txt", TestEntryKind::File, "new", 0644, ""}},
         "cannot install the update: " + (prefix_ / "share" / "folder.txt").string() +
             " is a folder, where the package has a file"},
        {"folder over a file",
         {{"bin/zarvo-launcher", TestEntryKind::File, "new", 0755, ""},
          {"share/kept.txt/", TestEntryKind::Folder, "", 0755, ""}},
         "cannot install the update: " + (prefix_ / "share" / "kept.txt").string() +
             " is in the way of a folder"},
        {"file below a file",
         {{"lib/new/deep.txt", TestEntryKind::File, "new", 0644, ""},
          {"bin/zarvo-launcher", TestEntryKind::File, "new", 0755, ""},
          {"share/kept.txt/inner", TestEntryKind::File, "new", 0644, ""}},
         "cannot install the update: cannot write "},
    };
    // The cases share one prefix. That works because each refusal must leave it unchanged, so the
    // next case starts from the same state.
    for (auto const& item : cases) {
        auto const result = install_package(target(), package(item.entries));
        ASSERT_FALSE(result.has_value()) << item.name;
        // Compared by its beginning, since the last case leaves out the path and the reason that
        // follow "cannot write".
        EXPECT_TRUE(result.error().starts_with(item.error)) << item.name << ": " << result.error();
        EXPECT_EQ(snapshot(), before) << item.name;
    }
}

TEST_F(InstallerTest, AnAppImageIsOneFileReplacedWhole) {
    fs::path const appimage = folder_.path() / "apps" / "Zarvo.AppImage";
    write_file(appimage, "old image");
    // When an AppImage path is given it decides the target; the program's own path lies inside the
    // mounted image and is not what gets replaced.
    auto const image_target = install_target_for("/tmp/.mount_x/usr/bin/zarvo-launcher", appimage);
    EXPECT_TRUE(image_target.program_only);
    EXPECT_EQ(image_target.program_file, appimage);
    // The program entry holds the complete new image. The second entry shows that the rest of the
    // package is passed over for such a target.
    auto const entries = package({
        {"bin/zarvo-launcher", TestEntryKind::File, "new image", 0755, ""},
        {"share/other.txt", TestEntryKind::File, "not written", 0644, ""},
    });
    // Accepted although the image lies in no bin folder, a rule that applies to installed trees.
    ASSERT_TRUE(check_installable(image_target).has_value());
    ASSERT_TRUE(install_package(image_target, entries).has_value());
    EXPECT_EQ(read_file(appimage), "new image");
    EXPECT_EQ(mode_of(appimage), 0755u);
    EXPECT_FALSE(fs::exists(folder_.path() / "apps" / "share"));
}

TEST_F(InstallerTest, TheTargetIsTheFolderAboveTheProgramFolder) {
    // From prefix/bin/zarvo-launcher the target takes the folder two levels up as the prefix and
    // keeps bin/zarvo-launcher as the name to look for in the package.
    auto const found = target();
    EXPECT_EQ(found.prefix, prefix_);
    EXPECT_EQ(found.program_file, prefix_ / "bin" / "zarvo-launcher");
    EXPECT_EQ(found.program_entry, "bin/zarvo-launcher");
    EXPECT_FALSE(found.program_only);
    EXPECT_TRUE(check_installable(found).has_value());
    // Checking whether the folder can be written to must leave no trial file behind.
    EXPECT_FALSE(fs::exists(prefix_ / "bin" / ".zo-write-test"));
}

TEST_F(InstallerTest, AProgramOutsideABinFolderIsNoInstalledTree) {
    // The layout of a build folder: the program's parent is launcher, not bin, so there is no tree
    // around it to update.
    write_file(folder_.path() / "build" / "launcher" / "zarvo-launcher", "built program");
    auto const refused = check_installable(
        install_target_for(folder_.path() / "build" / "launcher" / "zarvo-launcher", std::nullopt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "cannot install the update: " +
                  (folder_.path() / "build" / "launcher" / "zarvo-launcher").string() +
                  " is not in the bin folder of an installed launcher");
}

TEST_F(InstallerTest, ASystemPackageIsThePackageManagers) {
    // This one file is all that differs from the prefix accepted above, so it alone brings the
    // refusal.
    write_file(prefix_ / std::string(system_package_marker), "marker");
    auto const refused = check_installable(target());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "this launcher was installed by the system's package manager, which updates it: "
              "the self-update leaves it alone (install the new version with apt)");
}

TEST_F(InstallerTest, AReadOnlyInstallIsRefusedAndUnchanged) {
    auto const before = snapshot();
    auto const entries = package({{"bin/zarvo-launcher", TestEntryKind::File, "new", 0755, ""}});
    // A read-only mount refuses writes even to root, which permission bits would not. The callback
    // returns its findings as text, and the assertions are made on that text outside it.
    std::string const outcome = testing::in_private_mounts([&]() -> std::string {
        if (!testing::mount_read_only(prefix_)) {
            return "no read-only mount";
        }
        auto const checked = check_installable(target());
        // If the check passes there is no attempt to install, and "writable" fails the comparison
        // below.
        if (checked) {
            return "writable";
        }
        auto const installed = install_package(target(), entries);
        // Both refusals are joined by a line break. The installer is called although the check has
        // failed, to show that it refuses by itself and does not rely on its caller.
        return checked.error() + "\n" + (installed ? "installed" : installed.error());
    });
    // Some systems allow no private mounts; that says nothing about the installer, so the test is
    // skipped there.
    if (outcome == "no private mount namespace" || outcome == "no read-only mount") {
        GTEST_SKIP() << outcome;
    }
    std::string const folder = (prefix_ / "bin").string();
    EXPECT_EQ(outcome, "cannot install the update: the launcher's folder " + folder +
                           " is not writable (Read-only file system); the launcher keeps its "
                           "version\n"
                           "cannot install the update: the launcher's folder " +
                           folder +
                           " is not writable (Read-only file system); the launcher keeps its "
                           "version");
    // Read after the callback, through the ordinary view of the folder: neither call changed a
    // file.
    EXPECT_EQ(snapshot(), before);
}

} // namespace
} // namespace zarvo
