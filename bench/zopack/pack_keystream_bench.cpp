// apply_pack_keystream beside OpenSSL's one-shot EVP ChaCha20 over the same buffer, for ranges
// of 4 KiB to 16 MiB that start at an unaligned pack offset. Figures are bytes per second; the
// goal is at least 0.9 of the one-shot figure from 64 KiB up.

#include <zopack/cipher.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace {

constexpr std::uint64_t unaligned_offset = 7 * 4096 + 13;

void BM_ApplyPackKeystream(benchmark::State& state) {
    auto const size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> buffer(size, 0x5a);
    zopack::PackKey const key = zopack::derive_pack_key("bench");
    for (auto _ : state) {
        zopack::apply_pack_keystream(key, unaligned_offset, buffer);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}

// The limit: one EVP update over the whole buffer from a block boundary, with a context set up
// once outside the loop.
void BM_OneShotChaCha20(benchmark::State& state) {
    auto const size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> buffer(size, 0x5a);
    zopack::PackKey const key = zopack::derive_pack_key("bench");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr), &EVP_CIPHER_free);
    std::uint8_t iv[16] = {};
    for (auto _ : state) {
        int written = 0;
        EVP_EncryptInit_ex2(context.get(), cipher.get(), key.data(), iv, nullptr);
        EVP_EncryptUpdate(context.get(), buffer.data(), &written, buffer.data(),
                          static_cast<int>(size));
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    for (std::int64_t size : {4 << 10, 64 << 10, 1 << 20, 16 << 20}) {
        benchmark->Arg(size);
    }
}

BENCHMARK(BM_ApplyPackKeystream)->Apply(sizes);
BENCHMARK(BM_OneShotChaCha20)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
