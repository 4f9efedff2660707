#pragma once

// A content host on 127.0.0.1 serving a release built from a few small files, an empty install
// folder, a recording shell handle and a patch context whose waits between download passes are
// recorded instead of slept.

#include "patcher/patch_context.hpp"
#include "patcher/patch_run.hpp"
#include "store/state_files.hpp"
#include "support/content_builder.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace zarvo {

// Failures print as their text in test messages.
inline std::ostream& operator<<(std::ostream& out, Failure const& failure) {
    return out << failure.text();
}

} // namespace zarvo

namespace zarvo::testing {

class PatchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set("ZO_CONTENT_DIR", std::nullopt);
        environment_.set("APPIMAGE", std::nullopt);
        environment_.set("ZO_TEST", std::nullopt);
        environment_.set("ZO_TEST_SKIP_ROOM", std::nullopt);
        host_dir = folder.path() / "host";
        root = folder.path() / "install";
        host = std::make_unique<TestHost>(host_dir, "/desktop");
        host->start();
        net::HttpClientSettings settings;
        settings.stall_timeout = std::chrono::seconds(1);
        client.emplace(net::HttpClient::create(settings).value());
    }

    void TearDown() override {
        environment_.set("ZO_CONTENT_DIR", std::nullopt);
        host->stop();
    }

    // Three base packs with a few files each, and one pack of the background group "maps".
    static ContentBuilder standard_builder(std::uint64_t seq = 1, std::string build = "b1") {
        ContentBuilder builder;
        builder.manifest().seq = seq;
        builder.manifest().build = std::move(build);
        builder.manifest().groups = {"maps"};
        for (int i = 0; i < 6; ++i) {
            builder.add_generated_file("ui/a" + std::to_string(i) + ".bin", 40'000 + i, 10 + i,
                                       "alpha");
            builder.add_generated_file("ui/b" + std::to_string(i) + ".bin", 30'000 + i, 20 + i,
                                       "beta");
        }
        builder.add_file("ui/c.txt", "small text file", "gamma");
        builder.add_generated_file("maps/m1/x.bin", 50'000, 99, "hd1");
        builder.set_pack_group("hd1", "maps");
        return builder;
    }

    Release publish(ContentBuilder const& builder) {
        std::filesystem::remove_all(host_dir);
        return builder.build(host_dir);
    }

    PatchContext context() {
        return PatchContext{app, root, host->base_url() + "//", *client,
                            [this](std::chrono::seconds wait) { waits.push_back(wait.count()); }};
    }

    std::expected<PatchOutcome, std::string> run(Repair repair = Repair::No) {
        auto patch_context = context();
        return as_text(run_patch(patch_context, repair));
    }

    // A result with its failure as the page's text, for tests that compare texts.
    template <typename T>
    static std::expected<T, std::string> as_text(std::expected<T, Failure> result) {
        if (!result) {
            return std::unexpected(std::move(result.error()).text());
        }
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*result);
        }
    }

    std::string installed_digest(std::string const& pack) const {
        auto digest = sha256_file(pack_path(root, pack));
        return digest ? *digest : std::string();
    }

    static BuiltPack const& pack_of(Release const& release, std::string const& name) {
        for (auto const& pack : release.packs) {
            if (pack.name == name) {
                return pack;
            }
        }
        throw std::runtime_error("no pack " + name);
    }

    std::vector<LoggedRequest> requests_of(std::string const& path) const {
        std::vector<LoggedRequest> result;
        for (auto& request : host->requests()) {
            if (request.path == "/desktop/" + path) {
                result.push_back(request);
            }
        }
        return result;
    }

    // Put back after the test, whatever the test set through it.
    ScopedEnvironment environment_;
    TempFolder folder;
    std::filesystem::path host_dir;
    std::filesystem::path root;
    std::unique_ptr<TestHost> host;
    std::optional<net::HttpClient> client;
    RecordingApp app;
    std::vector<long> waits;
};

inline std::uint64_t link_count(std::filesystem::path const& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return 0;
    }
    return status.st_nlink;
}

} // namespace zarvo::testing
