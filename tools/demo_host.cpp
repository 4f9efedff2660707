// The demo content host of `make run`: builds the demo release (support/demo_release.hpp: a page,
// a style sheet naming the asset base, a script, a picture, a map JSON with high-detail variants,
// a few seconds of music, some tens of MB of world data and two high-detail groups), with the
// game site's news and server status, and serves both from 127.0.0.1 at a limited rate until it
// is stopped (SIGINT or SIGTERM). Everything is generated at start; nothing is stored.
//
//   zarvo-demo-host <folder> [--rate <megabytes per second>]   (default 4; 0 for no limit)
//
// Everything goes under <folder>/www: the release under /desktop, the site files under
// /gw/site/, and the asset base of the manifest under /cdn. Once serving, it prints one line
// "origin http://127.0.0.1:<port>" on stdout.

#include "support/demo_release.hpp"
#include "support/test_host.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr double default_rate_megabytes = 4.0;

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

} // namespace

int main(int argc, char** argv) {
    double rate_megabytes = default_rate_megabytes;
    if (argc == 4 && std::string_view(argv[2]) == "--rate") {
        char* end = nullptr;
        rate_megabytes = std::strtod(argv[3], &end);
        if (end == argv[3] || *end != '\0' || !(rate_megabytes >= 0)) {
            std::fputs("demo host: --rate takes megabytes per second (0: no limit)\n", stderr);
            return 2;
        }
    } else if (argc != 2) {
        std::fputs("usage: zarvo-demo-host <folder> [--rate <megabytes per second>]\n", stderr);
        return 2;
    }
    fs::path const www = fs::path(argv[1]) / "www";

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    // The host serves files as they are at each request, so it starts first and the release,
    // which names the host's own address, is written into its folder before anyone asks.
    fs::create_directories(www);
    zarvo::testing::TestHost host(www, "");
    host.start();
    try {
        zarvo::testing::build_demo_release(www, host.origin());
    } catch (std::exception const& failure) {
        std::fprintf(stderr, "demo host: cannot build the demo release: %s\n", failure.what());
        return 1;
    }
    host.set_bandwidth(static_cast<std::uint64_t>(rate_megabytes * 1e6));
    std::printf("origin %s\n", host.origin().c_str());
    std::fflush(stdout);
    while (stop_requested == 0) {
        ::pause();
    }
    host.stop();
    return 0;
}
