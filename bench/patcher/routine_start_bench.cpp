// A routine start over a complete install whose host answers the same seq (one file per pack, in
// 10 shards): run_patch and the store it opens, beside its floor (a `stat` of the same pack files
// plus one request of latest.json), at 100, 1,000 and 10,000 packs; median of interleaved rounds,
// goal within 2x. Then the same start while another program loads the disk (`dd ... conv=fsync` in
// a loop, in the scratch folder) against an idle disk, interleaved; goal within 1.2x. A routine
// start writes and flushes nothing, so the writer's flushes cannot hold it up.
//
// Usage: bench_patcher_routine_start [rounds]   (default 9)

#include "bench_support.hpp"

#include "patcher/patch_run.hpp"
#include "store/state_files.hpp"
#include "store/store.hpp"
#include "support/test_host.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

struct Install {
    zarvo::testing::Release release;
    std::filesystem::path root;
};

enum class StoreOpening { FromTheRunsFindings, OwnCheck };

// One routine start: the patch run and the store the check worker opens from its outcome (or, for
// comparison, a store that checks every pack itself as it did before it took the run's findings).
void routine_start(zarvo::PatchContext const& context,
                   StoreOpening opening = StoreOpening::FromTheRunsFindings) {
    auto outcome = zarvo::run_patch(context, zarvo::Repair::No);
    if (!outcome || outcome->downloaded != 0 || outcome->repaired != 0) {
        throw std::runtime_error(outcome ? "routine start did work" : outcome.error().text());
    }
    auto store = outcome->verified_present && opening == StoreOpening::FromTheRunsFindings
                     ? zarvo::open_store_with_presence(context.root, std::move(outcome->index),
                                                       std::move(*outcome->verified_present))
                     : zarvo::open_store(context.root, std::move(outcome->index));
    if (!store) {
        throw std::runtime_error("no store");
    }
}

void floor_work(Install const& install, zarvo::net::HttpClient& client, std::string const& base) {
    for (auto const& pack : install.release.packs) {
        struct stat status {};
        ::stat(zarvo::pack_path(install.root, pack.name).c_str(), &status);
    }
    auto response = client.send(zarvo::net::HttpRequest::get(base + "/latest.json"));
    if (!response || response->status != 200) {
        throw std::runtime_error("latest.json failed");
    }
}

// A child that writes and flushes a file again and again until it is stopped.
class DiskLoad {
public:
    explicit DiskLoad(std::filesystem::path const& file) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0); // its own group, so that stopping it stops its dd too
            std::string const command = "while :; do dd if=/dev/zero of='" + file.string() +
                                        "' bs=1M count=256 conv=fsync status=none; done";
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::sleep(1); // let the writer fill the queue
    }
    ~DiskLoad() {
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string text;
    std::getline(file, text);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    zarvo::testing::TempFolder scratch;
    std::cout << "routine start, median of " << rounds << " interleaved rounds; load average "
              << load_average() << "\n";
    auto client = zarvo::net::HttpClient::create().value();
    for (std::size_t packs : {100, 1'000, 10'000}) {
        auto folder = scratch.path() / std::to_string(packs);
        Install install{zarvo::testing::build_large_release(folder / "release", packs, 10, packs,
                                                            packs * 4'000),
                        folder / "install"};
        zarvo::testing::TestHost host(folder / "release", "/desktop");
        host.start();
        zarvo::bench::link_install(install.release, install.root);
        zarvo::testing::RecordingApp app;
        zarvo::PatchContext context{app, install.root, host.base_url(), client};
        // The first run digests every pack once and records it; later runs only compare records.
        if (auto first = zarvo::run_patch(context, zarvo::Repair::No); !first) {
            std::cerr << first.error().text() << "\n";
            return 1;
        }

        std::vector<double> ours, own_check, floor;
        for (int round = 0; round < rounds; ++round) {
            ours.push_back(zarvo::bench::seconds_of([&] { routine_start(context); }));
            own_check.push_back(
                zarvo::bench::seconds_of([&] { routine_start(context, StoreOpening::OwnCheck); }));
            floor.push_back(
                zarvo::bench::seconds_of([&] { floor_work(install, client, host.base_url()); }));
        }
        double const ours_ms = zarvo::bench::median(ours) * 1000;
        double const floor_ms = zarvo::bench::median(floor) * 1000;
        double const own_check_ms = zarvo::bench::median(own_check) * 1000;
        std::printf("%6zu packs: routine start %8.2f ms  stat of packs + request %8.2f ms  "
                    "ratio %5.2fx (goal <= 2.00x)\n",
                    packs, ours_ms, floor_ms, ours_ms / floor_ms);
        std::printf("%6zu packs: with the store checking every pack again %8.2f ms  "
                    "ratio %5.2fx (for comparison)\n",
                    packs, own_check_ms, own_check_ms / floor_ms);
        std::fflush(stdout);

        if (packs != 1'000) {
            continue;
        }
        // Under disk load, at 1,000 packs: idle and loaded rounds interleaved.
        std::vector<double> idle, loaded;
        for (int round = 0; round < rounds; ++round) {
            idle.push_back(zarvo::bench::seconds_of([&] { routine_start(context); }));
            DiskLoad load(scratch.path() / "disk-load");
            loaded.push_back(zarvo::bench::seconds_of([&] { routine_start(context); }));
        }
        double const idle_ms = zarvo::bench::median(idle) * 1000;
        double const loaded_ms = zarvo::bench::median(loaded) * 1000;
        std::printf("%6zu packs: under dd conv=fsync %8.2f ms  idle disk %8.2f ms  "
                    "ratio %5.2fx (goal <= 1.20x)\n",
                    packs, loaded_ms, idle_ms, loaded_ms / idle_ms);
        std::fflush(stdout);
    }
    return 0;
}
