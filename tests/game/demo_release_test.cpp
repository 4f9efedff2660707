// The demo release of `make run`, installed and served through the scheme handler: the sample
// page, its rewritten style sheet, the picture, the sound in ranges and the map without its
// high-detail variants until the harbour group is there.

#include "game/network_fetch.hpp"
#include "game/scheme_handler.hpp"
#include "store/saved_manifest.hpp"
#include "store/state_files.hpp"
#include "store/store.hpp"
#include "support/demo_release.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zarvo::game {
namespace {

namespace testing = zarvo::testing;

// Gives the first header whose name matches exactly, case included, or no value, which makes a
// comparison fail with a readable message.
std::optional<std::string> header_of(shell::SchemeResponse const& response, std::string_view name) {
    for (auto const& [key, value] : response.headers) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// Each test builds, installs and opens a release of its own. folder stands first because install
// is derived from it; members are destroyed in reverse order, so the folder outlasts the fixture's
// hold on the store opened inside it.
class DemoReleaseTest : public ::testing::Test {
protected:
    testing::TempFolder folder;
    // Takes ZO_TEST out of the environment, so the result does not depend on the shell that runs
    // the tests.
    testing::ScopedEnvironment environment{"ZO_TEST", std::nullopt};
    std::filesystem::path install = folder.path() / "install";
    std::string const origin = "http://127.0.0.1:9";
    std::shared_ptr<Store> store;
    std::shared_ptr<GameContext> context;

    void SetUp() override {
        auto const release = testing::build_demo_release(folder.path() / "www", origin,
                                                         testing::DemoOptions{1, 1000});
        testing::install_release(release, install);
        // The sizes and times must be saved before the index is built and the store opened. Only
        // packs without a group are recorded, which leaves the harbour pack absent until a test
        // marks it present.
        PackStatMap stats;
        for (auto const& pack : release.packs) {
            if (pack.group.empty()) {
                auto const path = pack_path(install, pack.name);
                stats[pack.name] = PackStat{std::filesystem::file_size(path), *file_mtime_ns(path)};
            }
        }
        save_packstat(install, stats);
        auto saved = read_current_bin_with_key(install, testing::test_public_key_text("dev"));
        ASSERT_TRUE(saved);
        auto index = build_file_index(saved->top, install);
        ASSERT_TRUE(index) << index.error();
        store = open_store(install, std::move(*index));
        // The third member, the HTTP client, stays null: the files these tests ask for come from
        // installed packs.
        context =
            std::make_shared<GameContext>(GameContext{store, std::make_shared<HdState>(), {}});
    }

    // Asks as the window "game" would, with a full URL on the site's host. The path is given
    // without a leading slash, which is added here.
    shell::SchemeResponse get(std::string_view path, shell::Headers headers = {}) {
        return answer_scheme_request(
            context,
            shell::SchemeRequest{"game", "GET",
                                 "https://" + std::string(site_host()) + "/" + std::string(path),
                                 std::move(headers), ""});
    }
};

TEST_F(DemoReleaseTest, PageStyleScriptAndPictureComeFromThePacks) {
    auto const page = get("oyna");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(header_of(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<audio id=\"theme\" src=\"assets/sound/harbour.wav\""),
              std::string::npos);

    auto const style = get(testing::demo_style_path);
    EXPECT_EQ(style.status, 200);
    // Both halves of the rewrite are checked: the picture's address now starts with the site's
    // origin, and the release's own "/cdn/" address is gone from the sheet.
    EXPECT_NE(style.body.find("url(" + site_origin() + "/assets/img/emblem.png)"),
              std::string::npos)
        << style.body;
    EXPECT_EQ(style.body.find(origin + "/cdn/"), std::string::npos);

    EXPECT_EQ(get(testing::demo_script_path).status, 200);
    auto const picture = get(testing::demo_picture_path);
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(header_of(picture, "Content-Type"), "image/png");
    EXPECT_EQ(picture.body, testing::demo_picture_png());
    EXPECT_TRUE(picture.body.starts_with("\x89PNG\r\n\x1A\n"));
}

TEST_F(DemoReleaseTest, SoundIsServedInRangesAsTheMediaPlayerAsks) {
    std::string const wav = testing::demo_sound_wav();
    EXPECT_TRUE(wav.starts_with("RIFF"));
    // The product is 132300 bytes, far more than the first range takes, so the second request has
    // a real remainder to fetch.
    EXPECT_GT(wav.size(), 22050U * 2 * 3); // a few seconds
    auto const first = get(testing::demo_sound_path, {{"Range", "bytes=0-1445"}});
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(header_of(first, "Content-Type"), "audio/wav");
    EXPECT_EQ(header_of(first, "Content-Range"), "bytes 0-1445/" + std::to_string(wav.size()));
    // The header's last byte is inclusive: 0-1445 is 1446 bytes. The open range then starts at
    // 1446, so the two bodies join with no gap or overlap.
    EXPECT_EQ(first.body, wav.substr(0, 1446));
    auto const rest = get(testing::demo_sound_path, {{"Range", "bytes=1446-"}});
    EXPECT_EQ(rest.body, wav.substr(1446));
}

TEST_F(DemoReleaseTest, MapLosesItsHighDetailVariantsUntilTheHarbourGroupIsThere) {
    auto const stripped = nlohmann::json::parse(get(testing::demo_map_path).body);
    EXPECT_FALSE(stripped["bg"].contains("hd"));
    EXPECT_FALSE(stripped["parallax"][0]["puzzles"][0].contains("hd"));
    // Asking for the map's file also records it as the current map; no other call sets it here.
    EXPECT_EQ(context->hd->current_map_copy(), "1002");

    // Presence is looked up for each request: once the packs are marked, the same store and
    // context answer with the whole map, with no need to open the store again.
    for (std::uint32_t pack = 0; pack < store->index.pack_names.size(); ++pack) {
        mark_pack_present(*store, pack);
    }
    auto const whole = nlohmann::json::parse(get(testing::demo_map_path).body);
    EXPECT_EQ(whole["bg"]["hd"], "assets/hd/harbour.bin");
}

} // namespace
} // namespace zarvo::game
