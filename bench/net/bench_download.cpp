// Streams a large file from the loopback test host through the shared client into a file, and
// `curl -o` of the same file from the same host, best of three each; then ranged 64 KiB reads
// as the repair makes them, and the rate of small requests on one connection and from eight
// threads at once. Prints its figures.
//
// Usage: bench_net_download [megabytes]   (default 512)

#include "net/http_client.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Formats with a fixed number of decimals, so fixed(0.5, 3) gives "0.500" and fixed(0.5) gives
// "0.5".
std::string fixed(double value, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void print_line(std::string const& line) {
    // Flushed line by line, so each figure shows before the next long step starts, even when
    // stdout is a pipe.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    std::size_t const megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    // The argument counts MiB, so the size is a whole number of the 1 MiB blocks written below. It
    // must exceed the 64 KiB span of the ranged reads.
    std::size_t const size = megabytes * 1024 * 1024;
    zarvo::testing::TempFolder scratch;
    auto const& root = scratch.path();
    std::filesystem::create_directories(root / "packs");
    {
        // The inner scope closes the stream, and so flushes the file, before the host serves it.
        std::ofstream out(root / "packs/big.zop", std::ios::binary);
        std::string block(1024 * 1024, '\0');
        for (std::size_t index = 0; index < block.size(); ++index) {
            // Fills the block with varying bytes by arithmetic alone; the same block is then
            // written once per MiB, 512 times by default.
            block[index] = static_cast<char>((index * 2654435761u) >> 13);
        }
        for (std::size_t written = 0; written < size; written += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        std::ofstream(root / "latest.json") << R"({"seq":1})";
    }

    zarvo::testing::TestHost host{root, "/desktop"};
    host.start();
    auto client = zarvo::net::HttpClient::create();
    if (!client) {
        print_line("cannot build the client: " + client.error());
        return 1;
    }
    auto const url = host.url_of("packs/big.zop");
    auto const target = root / "download.part";

    // Starts above any real duration, so the first round always replaces it. The minimum is kept
    // because it is the round least disturbed by other load.
    double best_client = 1e9;
    double best_curl = 1e9;
    // Client and curl take turns within each round, so a slow spell on the machine tends to touch
    // both. Both write to the same target, each replacing what the other left.
    for (int round = 0; round < 3; ++round) {
        {
            std::FILE* file = std::fopen(target.c_str(), "wb");
            std::size_t received = 0;
            zarvo::net::StreamHandlers handlers;
            handlers.max_piece = 256 * 1024;
            handlers.on_piece = [&](std::string_view piece) {
                // Counts what fwrite accepted, not what arrived, so a short write to the disk also
                // fails the size check below.
                received += std::fwrite(piece.data(), 1, piece.size(), file);
                return zarvo::net::StreamStep::Continue;
            };
            auto const start = Clock::now();
            // Identity asks for the bytes uncompressed, so what is received can be compared
            // directly with the file's size.
            auto const end = client->stream(zarvo::net::HttpRequest::get(url).with_encoding(
                                                zarvo::net::ContentEncoding::Identity),
                                            handlers);
            // The buffered tail is handed to the system before the clock is read, so the time
            // covers writing the file. Nothing is synced to disk, here or for curl.
            std::fflush(file);
            std::fclose(file);
            auto const took = seconds_since(start);
            if (!end || received != size) {
                print_line("client download failed");
                return 1;
            }
            best_client = std::min(best_client, took);
        }
        {
            auto const command = "curl -s -o '" + target.string() + "' '" + url + "'";
            auto const start = Clock::now();
            // Runs through a shell, so curl's time includes starting the shell and curl itself.
            int const status = std::system(command.c_str());
            auto const took = seconds_since(start);
            if (status != 0 || std::filesystem::file_size(target) != size) {
                print_line("curl -o failed");
                return 1;
            }
            best_curl = std::min(best_curl, took);
        }
    }
    // Rates use decimal megabytes while the size is given in MiB: the default 512 MiB is about
    // 536.9 MB. The ratio printed below is curl's time over the client's, so above 1 the client
    // was faster.
    double const mb = static_cast<double>(size) / 1e6;
    print_line("download " + std::to_string(megabytes) + " MiB, best of 3: client " +
               fixed(mb / best_client) + " MB/s (" + fixed(best_client, 3) + " s), curl -o " +
               fixed(mb / best_curl) + " MB/s (" + fixed(best_curl, 3) + " s), ratio " +
               fixed(best_curl / best_client, 2));

    {
        // As the repair reads damaged files: many ranged reads of one pack, whole bodies.
        constexpr int reads = 2000;
        constexpr std::size_t span = 64 * 1024;
        auto const start = Clock::now();
        for (int index = 0; index < reads; ++index) {
            // Scatters the reads over the file while keeping each span inside it. Both the step
            // and size - span are multiples of 4096, so every offset is too. At the default size,
            // index 1 starts at 32436224, and index 17 is the first to wrap, from 551415808 to
            // 14610432.
            std::size_t const first =
                (static_cast<std::size_t>(index) * 7919 * 4096) % (size - span);
            // Both ends of a byte range are inclusive, hence the - 1: a read at offset 0 asks for
            // bytes=0-65535.
            auto const response =
                client->send(zarvo::net::HttpRequest::get(url)
                                 .with_header("Range", "bytes=" + std::to_string(first) + "-" +
                                                           std::to_string(first + span - 1))
                                 .with_encoding(zarvo::net::ContentEncoding::Identity));
            // A plain 200 would mean that the range was ignored and the whole file sent, so only
            // 206 with exactly one span counts.
            if (!response || response->status != 206 || response->body.size() != span) {
                print_line("ranged read failed");
                return 1;
            }
        }
        auto const took = seconds_since(start);
        print_line("ranged 64 KiB reads, one thread: " + fixed(reads / took, 0) + " reads/s, " +
                   fixed(static_cast<double>(reads * span) / 1e6 / took) + " MB/s");
    }

    host.clear_log();
    constexpr int sequential = 2000;
    auto const small_url = host.url_of("latest.json");
    auto start = Clock::now();
    for (int index = 0; index < sequential; ++index) {
        auto const response = client->send(zarvo::net::HttpRequest::get(small_url));
        if (!response || response->status != 200) {
            print_line("small request failed");
            return 1;
        }
    }
    auto took = seconds_since(start);
    // Two views of one measurement: 2000 requests in 0.5 s are 4000 requests/s, or 250 us each.
    print_line("small GETs, one thread: " + fixed(sequential / took, 0) + " requests/s, " +
               fixed(took / sequential * 1e6, 0) + " us each, connections " +
               std::to_string(host.connection_count()));

    constexpr int threads = 8;
    constexpr int per_thread = 500;
    std::atomic<int> failures{0};
    // The clock starts before the threads do and stops after the last join, so starting them is
    // part of the figure for the 4000 requests.
    start = Clock::now();
    std::vector<std::thread> workers;
    for (int index = 0; index < threads; ++index) {
        // Each worker owns a copy of the client; everything else is captured by reference, which
        // holds because all workers are joined before those variables go away.
        workers.emplace_back([&, copy = *client] {
            for (int round = 0; round < per_thread; ++round) {
                auto const response = copy.send(zarvo::net::HttpRequest::get(small_url));
                if (!response || response->status != 200) {
                    // A worker cannot return from main as the earlier checks do, so it counts the
                    // failure and carries on; the total sets the exit status.
                    ++failures;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    took = seconds_since(start);
    print_line("small GETs, " + std::to_string(threads) +
               " threads: " + fixed(threads * per_thread / took, 0) + " requests/s, failures " +
               std::to_string(failures.load()) + ", idle handles " +
               std::to_string(client->idle_connection_handles()));

    host.stop();
    return failures.load() == 0 ? 0 : 1;
}
