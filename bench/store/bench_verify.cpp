// verify_entry on one thread: reading an entry from its pack, deciphering it and hashing it,
// beside the two computations alone (ChaCha20 keystream plus SHA-256 over a buffer in memory).

#include "store/state_files.hpp"
#include "store/store.hpp"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <filesystem>

namespace {

// 256 MiB is a multiple of each benchmarked size, so entries fill the pack with no remainder:
// 4,096 of 64 KiB or 16 of 16 MiB.
constexpr std::size_t pack_size = std::size_t{256} << 20;

struct Install {
    std::filesystem::path root;
    std::shared_ptr<zarvo::Store> store;
    std::vector<std::uint8_t> plain;

    Install() {
        root = std::filesystem::temp_directory_path() / "zarvo-bench-store-verify";
        std::filesystem::remove_all(root);
        plain.resize(pack_size);
        for (std::size_t position = 0; position < plain.size(); ++position) {
            // The low byte of position * 131 repeats every 256 bytes; the shifted term adds one
            // per 4 KiB block, so byte 0 is 0 but byte 4096 is 1.
            plain[position] = static_cast<std::uint8_t>(position * 131 + (position >> 12));
        }
        // The keystream is applied in place, so it gets a copy: entry() still hashes the plain
        // bytes.
        auto enciphered = plain;
        zopack::apply_pack_keystream(zopack::derive_pack_key("bench"), 0, enciphered);
        if (!zarvo::write_atomic(zarvo::pack_path(root, "bench"), enciphered)) {
            std::abort();
        }
        zarvo::Top top;
        top.format = 3;
        top.packs["bench"] = zarvo::PackInfo{pack_size, "", ""};
        // The index stays empty because verify_entry is handed entries built by entry(), not
        // looked-up ones.
        store = zarvo::open_store(root, *zarvo::build_file_index_from_entries(top, {}));
    }
    ~Install() { std::filesystem::remove_all(root); }

    // offset + size must not exceed pack_size, since the digest is read straight from plain.
    zarvo::IndexEntry entry(std::uint64_t offset, std::uint64_t size) const {
        zarvo::IndexEntry result;
        result.offset = offset;
        result.size = size;
        std::uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(plain.data() + offset, size, digest);
        std::copy_n(digest, result.hash.size(), result.hash.begin());
        return result;
    }
};

// The pack is made on the first call and shared by all sizes, then removed when the static is
// destroyed at exit.
Install& install() {
    static Install instance;
    return instance;
}

void VerifyEntry(benchmark::State& state) {
    auto size = static_cast<std::uint64_t>(state.range(0));
    std::vector<zarvo::IndexEntry> entries;
    // The first install() call and the expected digests are paid for here, outside the timed loop.
    for (std::uint64_t offset = 0; offset + size <= pack_size; offset += size) {
        entries.push_back(install().entry(offset, size));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        if (!zarvo::verify_entry(*install().store, entries[next++ % entries.size()])) {
            state.SkipWithError("verify failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(VerifyEntry)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

void KeystreamPlusSha256Alone(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> buffer(size);
    auto key = zopack::derive_pack_key("bench");
    std::uint64_t offset = 0;
    for (auto _ : state) {
        zopack::apply_pack_keystream(key, offset, buffer);
        std::uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(buffer.data(), buffer.size(), digest);
        benchmark::DoNotOptimize(digest);
        // Steps through the same offsets as VerifyEntry: at 16 MiB, the one after 240 MiB is 0
        // again. The buffer is never refilled, as its content does not affect the cost.
        offset = (offset + size) % pack_size;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(KeystreamPlusSha256Alone)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

} // namespace

BENCHMARK_MAIN();
