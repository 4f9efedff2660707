// The asset server's speed, as a timed program printing each figure with its goal:
//
// 1. serve_scheme_request's decision (answer_scheme_request) for 4 KiB and 1 MiB assets from the
//    packs, one request after another: answers per second, p50 and p99 latency, beside a bare
//    pread plus decipher of the same bytes. Goal: within 2x of the bare read at p50.
// 2. 500 requests at once through handle_scheme_request and the request pool: all answered, none
//    dropped; peak resident memory and the process's thread count printed.

#include "game/scheme_handler.hpp"
#include "net/http_client.hpp"
#include "store/saved_manifest.hpp"
#include "store/state_files.hpp"
#include "store/store.hpp"
#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"

#include <zopack/cipher.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace testing = zarvo::testing;

// The small files come to about 7.8 MiB (2000 x 4 KiB) and the large ones to 64 MiB (64 x 1 MiB).
constexpr int small_files = 2000;
constexpr int large_files = 64;
constexpr std::uint64_t small_size = 4 * 1024;
constexpr std::uint64_t large_size = 1024 * 1024;
constexpr int concurrent_requests = 500;

// The builder and the requests both take their paths from this function and large_path, so the two
// sides cannot drift apart. Valid indexes run from 0 to the matching file count less one.
std::string small_path(int index) {
    return "assets/small/s" + std::to_string(index) + ".bin";
}

std::string large_path(int index) {
    return "assets/large/l" + std::to_string(index) + ".bin";
}

struct Figures {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// Takes the samples by value because it sorts them, and needs at least one, since the percentiles
// index into the list. The rate is the count over the sum of the latencies, so time between rounds
// is left out. With 1000 samples, p50 is the sorted element 500 and p99 the element 990.
Figures figures_of(std::vector<double> microseconds) {
    std::sort(microseconds.begin(), microseconds.end());
    double total = 0;
    for (double const value : microseconds) {
        total += value;
    }
    return Figures{static_cast<double>(microseconds.size()) / (total / 1e6),
                   microseconds[microseconds.size() / 2],
                   microseconds[microseconds.size() * 99 / 100]};
}

template <typename Work> std::vector<double> timed(int rounds, Work const& work) {
    std::vector<double> microseconds;
    // Reserved up front so that the vector never reallocates between timed rounds.
    microseconds.reserve(static_cast<std::size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
        auto const start = Clock::now();
        work(round);
        // The clock is read while the argument is evaluated, before push_back runs, so storing the
        // sample is not part of it.
        microseconds.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return microseconds;
}

// The bare cost of the same bytes: one pread of the entry's range and its keystream.
std::size_t bare_read(zarvo::Store const& store, zarvo::IndexEntry const& entry, int descriptor,
                      zopack::PackKey const& key, std::vector<std::uint8_t>& buffer) {
    // The caller passes the same buffer each round; once it has grown to the entry's size, this
    // allocates nothing.
    buffer.resize(entry.size);
    std::size_t done = 0;
    // pread may return fewer bytes than asked for, so the loop carries on from where it stopped:
    // if 1000 of 4096 bytes arrive, the next call asks for 3096 at the entry's offset plus 1000.
    while (done < buffer.size()) {
        ssize_t const got = ::pread(descriptor, buffer.data() + done, buffer.size() - done,
                                    static_cast<off_t>(entry.offset + done));
        // Zero means that the pack ended before the entry did, a negative value that the read
        // failed. Either ends the program, so a partial read never becomes a sample.
        if (got <= 0) {
            std::abort();
        }
        done += static_cast<std::size_t>(got);
    }
    // Deciphers in place. The entry's offset within the pack goes along with the bytes because the
    // keystream depends on the position in the pack, not in the file.
    zopack::apply_pack_keystream(key, entry.offset, buffer);
    (void)store;
    return buffer.size();
}

// Returns the number after "name:" in the process's status file, or -1 when there is no such line.
// The colon is part of the match, so a longer field name with the same beginning does not count;
// stol skips the blanks before the number and ignores a unit after it.
long status_field(std::string const& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name + ":")) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// Tallies the outcome of one request into two counters shared by all sinks. It holds references
// only, so the counters must outlive every request; main ensures this by waiting until the two add
// up to the number sent. They are atomic because answers may arrive on several pool threads at
// once.
class CountingSink final : public zarvo::shell::SchemeResponder::Sink {
public:
    CountingSink(std::atomic<int>& answered, std::atomic<int>& failed)
        : answered_(answered), failed_(failed) {}
    void respond(zarvo::shell::SchemeResponse response) override {
        (response.status == 200 ? answered_ : failed_).fetch_add(1);
    }
    void fail() override { failed_.fetch_add(1); }

private:
    std::atomic<int>& answered_;
    std::atomic<int>& failed_;
};

} // namespace

int main() {
    testing::TempFolder folder;
    testing::ContentBuilder builder;
    for (int index = 0; index < small_files; ++index) {
        builder.add_generated_file(small_path(index), small_size, index, "small",
                                   testing::FileOptions{}.with_kind("a"));
    }
    for (int index = 0; index < large_files; ++index) {
        // The numbers start at 10000, beyond the 0 to 1999 of the small files, so no two files are
        // given the same one.
        builder.add_generated_file(large_path(index), large_size, 10000 + index, "large",
                                   testing::FileOptions{}.with_kind("a"));
    }
    auto const release = builder.build(folder.path() / "release");
    auto const install = folder.path() / "install";
    testing::install_release(release, install);
    zarvo::PackStatMap stats;
    // The size and modification time are taken from the installed copies, so this has to follow
    // install_release; the record is saved before the store is opened on the folder.
    for (auto const& pack : release.packs) {
        auto const path = zarvo::pack_path(install, pack.name);
        stats[pack.name] =
            zarvo::PackStat{std::filesystem::file_size(path), *zarvo::file_mtime_ns(path)};
    }
    zarvo::save_packstat(install, stats);
    auto saved = zarvo::read_current_bin_with_key(install, testing::test_public_key_text("dev"));
    auto index = zarvo::build_file_index(saved->top, install);
    auto store = zarvo::open_store(install, std::move(*index));
    auto http = std::make_shared<zarvo::net::HttpClient>(*zarvo::net::HttpClient::create());
    // Both parts of the benchmark use this one context, so the concurrent part starts with a store
    // that the sequential part has already exercised.
    auto context = std::make_shared<zarvo::GameContext>(
        zarvo::GameContext{store, std::make_shared<zarvo::HdState>(), http});

    std::string const site = "zarvo://" + std::string(zarvo::build_settings::site_host) + "/";
    std::printf("serve_scheme_request from the packs, one request at a time "
                "(goal: p50 within 2x of a bare pread plus decipher)\n");
    // One asset size to measure. The pack must be the name its files were added under, as it
    // selects both the pack file and the key for the bare read.
    struct Kind {
        char const* name;
        int files;
        std::string (*path)(int);
        char const* pack;
        int rounds;
    };
    // The round counts exceed the file counts, so files repeat: 20000 rounds read each small file
    // ten times, while 1000 rounds make 15 passes over the 64 large files and then read 40 of them
    // once more.
    for (Kind const kind : {Kind{"4 KiB", small_files, small_path, "small", 20000},
                            Kind{"1 MiB", large_files, large_path, "large", 1000}}) {
        int const descriptor =
            ::open(zarvo::pack_path(install, kind.pack).c_str(), O_RDONLY | O_CLOEXEC);
        auto const key = zopack::derive_pack_key(kind.pack);
        std::vector<std::uint8_t> buffer;
        // Collects the sizes from every read and answer; the check against zero after the figures
        // makes the results count as used.
        std::size_t sink = 0;
        // Wraps the round onto the existing files. The lookup runs inside the timed lambda below,
        // so the bare figure includes finding the entry as well as reading it.
        auto const entry_of = [&](int round) {
            return zarvo::find_entry(store->index, kind.path(round % kind.files));
        };
        // Warm the page cache and the store's pack cache once.
        for (int round = 0; round < kind.files; ++round) {
            sink += bare_read(*store, *entry_of(round), descriptor, key, buffer);
        }
        auto const bare = figures_of(timed(kind.rounds, [&](int round) {
            sink += bare_read(*store, *entry_of(round), descriptor, key, buffer);
        }));
        auto const served = figures_of(timed(kind.rounds, [&](int round) {
            auto const answer = zarvo::game::answer_scheme_request(
                context, zarvo::shell::SchemeRequest{
                             "game", "GET", site + kind.path(round % kind.files), {}, ""});
            // An error answer carries no asset and would distort the latencies, so the run stops
            // instead of timing it.
            if (answer.status != 200) {
                std::abort();
            }
            sink += answer.body.size();
        }));
        ::close(descriptor);
        // Compares medians, so a few slow outliers do not decide the goal: 30 us served against 20
        // us bare gives 1.50x, which meets it.
        double const ratio = served.p50_us / bare.p50_us;
        std::printf("  %-6s served: %9.0f answers/s  p50 %8.1f us  p99 %8.1f us\n", kind.name,
                    served.per_second, served.p50_us, served.p99_us);
        std::printf("  %-6s bare:   %9.0f reads/s    p50 %8.1f us  p99 %8.1f us\n", kind.name,
                    bare.per_second, bare.p50_us, bare.p99_us);
        std::printf("  %-6s p50 ratio %.2fx (goal <= 2x): %s\n", kind.name, ratio,
                    ratio <= 2.0 ? "met" : "NOT met");
        if (sink == 0) {
            std::abort();
        }
    }

    std::printf("%d concurrent requests through handle_scheme_request and the request pool "
                "(goal: all answered, none dropped)\n",
                concurrent_requests);
    // Declared before the server, and so destroyed after it, because the server gets a pointer to
    // this stack object that does not own it.
    zarvo::GameContextSlot slot;
    slot.replace(context);
    // The aliasing constructor with an empty owner makes a shared_ptr that points at the slot but
    // never deletes it.
    zarvo::game::SchemeServer server(
        std::shared_ptr<zarvo::GameContextSlot const>(std::shared_ptr<void>(), &slot));
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::atomic<long> peak_threads{0};
    std::atomic<bool> sampling{true};
    // Polls the thread count about once a millisecond, so a shorter peak can go unseen. Only this
    // thread writes peak_threads, which is why a separate load and store suffice for the maximum.
    std::thread sampler([&] {
        while (sampling.load()) {
            peak_threads = std::max(peak_threads.load(), status_field("Threads"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Read after the sampler has started, so that thread is already part of the "before" figure.
    long const threads_before = status_field("Threads");
    auto const start = Clock::now();
    for (int request = 0; request < concurrent_requests; ++request) {
        // Every tenth request asks for a large file, which makes 50 large and 450 small ones, or
        // about 50 MiB of large bodies in the burst.
        std::string const path = request % 10 == 0 ? large_path(request % large_files)
                                                   : small_path(request % small_files);
        zarvo::game::handle_scheme_request(
            server, zarvo::shell::SchemeRequest{"game", "GET", site + path, {}, ""},
            zarvo::shell::SchemeResponder(std::make_shared<CountingSink>(answered, failed)));
    }
    // Ends once every request has reported success or failure; the 200 us pause is also about how
    // far the measured time can overshoot the last answer.
    while (answered.load() + failed.load() < concurrent_requests) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The sampler is joined before its peak is printed, so no sample is still on its way, and a
    // std::thread that is still joinable on destruction would terminate the program.
    sampling = false;
    sampler.join();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("  answered %d, failed or dropped %d in %.1f ms: %s\n", answered.load(),
                failed.load(), seconds * 1000,
                answered.load() == concurrent_requests ? "met" : "NOT met");
    std::printf("  threads: %ld before, peak %ld (pool threads %zu, at most 64)\n", threads_before,
                peak_threads.load(), server.pool().thread_count());
    // Linux gives ru_maxrss in KiB, hence the single division. It is the high-water mark of the
    // whole process, so building the release and the sequential part count too.
    std::printf("  peak resident memory of the process: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    // Only the concurrent part decides the exit status; a missed latency goal is printed but does
    // not fail the run.
    return answered.load() == concurrent_requests ? 0 : 1;
}
