// The program that the kill campaign starts and kills: one patch run, or one patch run followed
// by the whole background download, on an install folder against a content base.
//
//   campaign_patch_child patch <install folder> <content base> [repair]
//   campaign_patch_child hd <install folder> <content base>
//
// Prints "ready" or "error: <text>" as its last line and ends 0 or 1 (2 for a wrong call).

#include "hd/hd_download.hpp"
#include "hd/hd_state.hpp"
#include "patcher/patch_run.hpp"
#include "store/store.hpp"
#include "support/recording_app.hpp"

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: campaign_patch_child patch|hd <install> <base> [repair]\n";
        return 2;
    }
    std::string_view const mode = argv[1];
    zarvo::testing::RecordingApp app;
    auto client = zarvo::net::HttpClient::create({});
    if (!client) {
        std::cout << "error: no HTTP client\n";
        return 1;
    }
    zarvo::PatchContext context{app, argv[2], argv[3], *client};
    auto const repair =
        argc > 4 && std::string_view(argv[4]) == "repair" ? zarvo::Repair::Yes : zarvo::Repair::No;
    auto outcome = zarvo::run_patch(context, repair);
    if (!outcome) {
        std::cout << "error: " << outcome.error().text() << "\n";
        return 1;
    }
    if (mode == "hd") {
        auto hd = std::make_shared<zarvo::HdState>(0);
        hd->publish_job(
            zarvo::HdJob{zarvo::open_store(argv[2], std::move(outcome->index)), argv[3]});
        hd->running.exchange(true);
        zarvo::hd_download_loop(zarvo::HdContext{app, *client, hd});
    }
    std::cout << "ready\n";
    return 0;
}
