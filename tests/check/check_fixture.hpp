#pragma once

// A launcher on the fake shell for the check worker's tests: its folders and install folder in a
// fresh temporary folder, every ZO_ variable that a check reads cleared (and put back after), a
// small release (base tier and one high-detail group) built by the content builder and served by
// the loopback content host, and helpers that wait for the detached worker and background thread.

#include "app/check.hpp"
#include "app/launcher.hpp"
#include "hd/hd_state.hpp"
#include "net/http_client.hpp"
#include "shell/fake/fake_app.hpp"
#include "store/store.hpp"
#include "support/content_builder.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace zarvo::test {

class CheckTest : public ::testing::Test {
protected:
    static constexpr char const* variables[] = {
        "ZO_TEST",  "ZO_REPAIR",  "ZO_INSTALL_DIR",    "ZO_PATCH_BASE", "ZO_CONTENT_DIR",
        "APPIMAGE", "ZO_HD_RATE", "ZO_TEST_SKIP_ROOM", "ZO_SITE"};

    CheckTest() {
        for (char const* name : variables) {
            environment_.set(name, std::nullopt);
        }
        environment_.set("ZO_INSTALL_DIR", install().string());

        shell::fake::FakeOptions options;
        options.folders.config = temp_ / "config";
        options.folders.data = temp_ / "data";
        options.folders.local_data = temp_ / "data";
        options.folders.cache = temp_ / "cache";
        options.executable = temp_ / "bin" / "zarvo-launcher";
        app_.emplace(std::move(options));

        auto client = net::HttpClient::create().value();
        hd_ = std::make_shared<HdState>(0);
        launcher_.attach(*app_);
        launcher_.state =
            std::make_shared<AppState>(hd_, std::make_shared<net::HttpClient>(client));
        launcher_.runtime = std::make_shared<TaskRuntime>(4);

        testing::ContentBuilder builder;
        builder.add_file("index.html", "<html>zarvo</html>", "base");
        builder.add_file("ui/a.txt", "hello", "base");
        builder.add_generated_file("maps/m1/tile.bin", 200'000, 7, "hd1");
        builder.set_pack_group("hd1", "maps");
        builder.manifest().groups = {"maps"};
        builder.manifest().build = "b7";
        builder.manifest().seq = 7;
        release_ = builder.build(temp_ / "host");
        host_.emplace(temp_ / "host", "/desktop");
        host_->start();
    }

    ~CheckTest() override {
        // The background thread is detached and uses the fake shell: let it finish first.
        hd_->paused.exchange(false);
        wait_until([&] { return !hd_->running.load(); });
        host_.reset();
        app_.reset();
    }

    std::filesystem::path install() const { return temp_ / "install"; }

    void serve_from_host() { environment_.set("ZO_PATCH_BASE", host_->base_url()); }

    // Waits (for real: the worker is a detached thread) until `done` holds, at most a minute.
    template <typename Predicate> bool wait_until(Predicate done) {
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "timed out";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
        std::vector<nlohmann::ordered_json> list;
        for (auto const& event : app_->emitted()) {
            if (event.name == name) {
                list.push_back(nlohmann::ordered_json::parse(event.payload));
            }
        }
        return list;
    }

    // The final "patch" event of the check that is running or has run.
    nlohmann::ordered_json wait_for_final_event() {
        std::optional<nlohmann::ordered_json> found;
        wait_until([&] {
            for (auto const& payload : payloads("patch")) {
                if (payload["phase"] == "ready" || payload["phase"] == "error") {
                    found = payload;
                }
            }
            return found.has_value();
        });
        return found.value_or(nlohmann::ordered_json());
    }

    std::vector<std::string> distinct_phases() const {
        std::vector<std::string> phases;
        for (auto const& payload : payloads("patch")) {
            std::string const phase = payload["phase"];
            if (phases.empty() || phases.back() != phase) {
                phases.push_back(phase);
            }
        }
        return phases;
    }

    testing::TempFolder temp_folder_;
    std::filesystem::path const temp_ = temp_folder_.path();
    std::optional<shell::fake::FakeApp> app_;
    std::shared_ptr<HdState> hd_;
    Launcher launcher_;
    testing::Release release_;
    std::optional<testing::TestHost> host_;
    // Put back after the test: tests set further variables through it.
    testing::ScopedEnvironment environment_;

private:
};

} // namespace zarvo::test
