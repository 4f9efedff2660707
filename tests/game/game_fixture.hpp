#pragma once

// A small installed game with its network side: a release made by the content builder (a page,
// a style sheet, assets of the base tier, a tracked map whose high-detail group starts absent),
// installed and opened as a Store, and a loopback host that plays the site's live base ("/live")
// and the asset base ("/cdn"). The GameContext holds that store, a fresh HdState and a real HTTP
// client.

#include "game/game_context.hpp"
#include "net/http_client.hpp"
#include "store/saved_manifest.hpp"
#include "store/state_files.hpp"
#include "store/store.hpp"
#include "support/content_builder.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zarvo::game::testing_support {

namespace testing = zarvo::testing;

inline std::string const map_json =
    R"({"name": "m1", "bg": {"hd": "assets/hd/bg.png", "base": "assets/img/bg.png"}})";

class GameFixture : public ::testing::Test {
protected:
    testing::TempFolder folder;
    std::filesystem::path install = folder.path() / "install";
    std::filesystem::path www = folder.path() / "www";
    testing::TestHost host{www};
    testing::ScopedEnvironment environment;
    testing::Release release;
    std::shared_ptr<Store> store;
    std::shared_ptr<HdState> hd = std::make_shared<HdState>();
    std::shared_ptr<net::HttpClient> http;
    std::shared_ptr<GameContext> context;

    std::string asset_base() const { return host.url_of("cdn") + "//"; }
    std::string live_base() const { return host.url_of("live") + "/"; }

    void SetUp() override {
        testing::clear_proxy_environment();
        environment.set("ZO_TEST", std::nullopt);
        environment.set("ZO_ASSET_BASE", std::nullopt);
        host.start();

        testing::ContentBuilder builder;
        builder.manifest().live = live_base();
        builder.manifest().asset_base = asset_base();
        std::string const base = host.url_of("cdn") + "/";
        builder.add_file("oyna", "<link href=\"" + base + "css/game.css\">", "base",
                         testing::FileOptions{}.with_kind("p"));
        builder.add_file("css/game.css", "a{b:url(" + base + "x.png)} c{d:url(" + base + "y.png)}",
                         "base", testing::FileOptions{}.with_kind("c"));
        builder.add_file("assets/img/a.png", std::string(100, 'a'), "base",
                         testing::FileOptions{}.with_kind("a"));
        builder.add_file("ui/v.js", "versioned", "base",
                         testing::FileOptions{}.with_kind("c").with_version("v7"));
        builder.add_file("ui/plain.js", "plain " + base, "base",
                         testing::FileOptions{}.with_kind("u").with_version("v1"));
        builder.add_file("assets/maps2/m1/level.json", map_json, "base");
        builder.add_file("assets/maps2/hd/level.json", std::string(50, 'h'), "base");
        builder.add_file("assets/hd/copy.bin", "hd bytes", "hdpack",
                         testing::FileOptions{}.with_kind("a").with_fallback("base"));
        builder.add_file("assets/hd/only.bin", "hd only", "hdpack",
                         testing::FileOptions{}.with_kind("a"));
        builder.set_pack_group("hdpack", "hd");
        builder.manifest().groups = {"hd"};
        builder.manifest().maps = {{"m1", {"hd"}}};
        release = builder.build(folder.path() / "release");
        testing::install_release(release, install);
        record_packs({"base"});

        auto saved = read_current_bin_with_key(install, testing::test_public_key_text("dev"));
        ASSERT_TRUE(saved);
        auto index = build_file_index(saved->top, install);
        ASSERT_TRUE(index) << index.error();
        store = open_store(install, std::move(*index));

        auto client = net::HttpClient::create();
        ASSERT_TRUE(client);
        http = std::make_shared<net::HttpClient>(std::move(*client));
        context = std::make_shared<GameContext>(GameContext{store, hd, http});
    }

    // Records packs as known good, as the patch run does after hashing them.
    void record_packs(std::vector<std::string> const& names) {
        PackStatMap stats;
        for (auto const& name : names) {
            auto const path = pack_path(install, name);
            stats[name] = PackStat{std::filesystem::file_size(path), *file_mtime_ns(path)};
        }
        save_packstat(install, stats);
    }

    void mark_present(std::string_view pack) {
        for (std::uint32_t index = 0; index < store->index.pack_names.size(); ++index) {
            if (store->index.pack_names[index] == pack) {
                mark_pack_present(*store, index);
            }
        }
    }

    // A file the network side serves, under www/.
    void serve(std::string const& relative, std::string const& bytes) {
        testing::write_file(www / relative, bytes);
    }
};

} // namespace zarvo::game::testing_support
