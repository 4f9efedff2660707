// Accuracy of the background download's rate limiter at 5 and 50 MB/s over 10 s, from a loopback
// host that could deliver much faster. The transfer's own rate is the bytes received over the
// time from the first request to the last byte (before the digest of the finished pack).

#include "hd_bench_support.hpp"

#include "store/state_files.hpp"
#include "support/content_builder.hpp"
#include "support/test_host.hpp"

#include <cmath>
#include <fstream>
#include <iostream>

int main() {
    zarvo::testing::TempFolder scratch;
    zarvo::testing::TestHost host(scratch.path() / "host", "/desktop");
    host.start();
    auto const client = zarvo::net::HttpClient::create().value();
    std::cout << "limit MB/s | bytes at last event | seconds | own average MB/s | bytes/seconds "
                 "MB/s | error of the worse\n";
    for (std::uint64_t const rate : {5'000'000ull, 50'000'000ull}) {
        std::uint64_t const size = rate * 10;
        std::string const name = "rate" + std::to_string(rate / 1'000'000);
        auto const path = scratch.path() / "host" / "packs" / (name + ".zop");
        zarvo::testing::write_file(path, zarvo::testing::generated_bytes(size, rate));

        zarvo::Top manifest;
        manifest.groups = {"hd"};
        manifest.packs[name] = zarvo::PackInfo{size, zarvo::sha256_file(path).value(), "hd"};

        zarvo::bench::EventLog log;
        auto const root = scratch.path() / ("install-" + name);
        auto const start = std::chrono::steady_clock::now();
        zarvo::bench::run_background_download(log, client, manifest, root, host.base_url(), rate);
        // The last progress event of the transfer carries its average speed; the time of the
        // last byte lies within one piece after it.
        double last_speed = 0;
        double last_at = 0;
        std::uint64_t last_done = 0;
        for (auto const& event : log.events()) {
            double const speed = event.payload["speed"].get<double>();
            if (speed > 0) {
                last_speed = speed;
                last_done = event.payload["done"].get<std::uint64_t>();
                last_at = std::chrono::duration<double>(event.at - start).count();
            }
        }
        double const outside = static_cast<double>(last_done) / last_at;
        double const limit = static_cast<double>(rate);
        double const error =
            std::max(std::abs(last_speed - limit), std::abs(outside - limit)) / limit * 100;
        std::cout << rate / 1'000'000 << " | " << last_done << " | " << last_at << " | "
                  << last_speed / 1e6 << " | " << outside / 1e6 << " | " << error
                  << " % (goal within 5 %)\n";
        std::filesystem::remove(path);
    }
    return 0;
}
