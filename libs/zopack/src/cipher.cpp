#include "zopack/cipher.hpp"

#include "pack_secret_tables.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

namespace zopack {

namespace {

// The fixed HKDF salt of every pack key.
constexpr std::string_view pack_key_salt = "mavor-tessly-quib/k7";

struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// OpenSSL fails here only when it is broken or out of memory; a pack key cannot be made up, so
// the program stops rather than decipher with a wrong key.
[[noreturn]] void crypto_failure() {
    std::abort();
}

// Set by an exit handler once the process is ending. OpenSSL frees its global state from an exit
// handler of its own, and worker-pool threads that outlive main's exit handlers would then free
// their thread's cipher into that freed state (a double free or a crash at exit): after this is
// set, a thread's cipher is left to the end of the process instead.
std::atomic<bool> process_exiting{false};

void note_process_exit() {
    process_exiting = true;
}

// One cipher context per thread, reused by every call on it: setting a new key and counter on a
// live context allocates nothing.
struct ThreadCipher {
    ThreadCipher() {
        // Registered after OpenSSL's own exit handler (the fetch above initialised it), so it
        // runs before that handler does.
        static bool const registered = std::atexit(note_process_exit) == 0;
        (void)registered;
    }
    ThreadCipher(ThreadCipher const&) = delete;
    ThreadCipher& operator=(ThreadCipher const&) = delete;
    ~ThreadCipher() {
        if (process_exiting.load()) {
            (void)cipher.release();
            (void)context.release();
        }
    }

    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher{
        EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr)};
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context{EVP_CIPHER_CTX_new()};
};

} // namespace

PackKey derive_pack_key_with(MasterSecret const& secret, std::string_view name) {
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) {
        crypto_failure();
    }
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) {
        crypto_failure();
    }
    char digest[] = "SHA256";
    // OpenSSL takes non-const pointers in its parameter lists but only reads through them.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<char*>(pack_key_salt.data()), pack_key_salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(name.data()),
                                          name.size()),
        OSSL_PARAM_construct_end(),
    };
    PackKey key{};
    if (EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1) {
        crypto_failure();
    }
    return key;
}

PackKey derive_pack_key(std::string_view name) {
    MasterSecret secret;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        secret[i] = detail::pack_secret_mask[i] ^ detail::pack_secret_masked[i];
    }
    PackKey key = derive_pack_key_with(secret, name);
    OPENSSL_cleanse(secret.data(), secret.size());
    return key;
}

void apply_pack_keystream(PackKey const& key, std::uint64_t offset,
                          std::span<std::uint8_t> buffer) {
    if (buffer.empty()) {
        return;
    }
    thread_local ThreadCipher thread_cipher;
    if (!thread_cipher.cipher || !thread_cipher.context) {
        crypto_failure();
    }
    // EVP ChaCha20's 16-byte IV: the 32-bit little-endian block counter, then the 96-bit nonce
    // (zero for every pack).
    auto const counter = static_cast<std::uint32_t>(offset / 64);
    std::uint8_t iv[16] = {};
    iv[0] = static_cast<std::uint8_t>(counter);
    iv[1] = static_cast<std::uint8_t>(counter >> 8);
    iv[2] = static_cast<std::uint8_t>(counter >> 16);
    iv[3] = static_cast<std::uint8_t>(counter >> 24);
    EVP_CIPHER_CTX* const context = thread_cipher.context.get();
    if (EVP_EncryptInit_ex2(context, thread_cipher.cipher.get(), key.data(), iv, nullptr) != 1) {
        crypto_failure();
    }
    int written = 0;
    // Inside the first block: pass over the keystream bytes before the range. OpenSSL keeps the
    // rest of that block for the next update, so no block is generated twice.
    auto const position = static_cast<int>(offset % 64);
    if (position != 0) {
        std::uint8_t skipped[64] = {};
        if (EVP_EncryptUpdate(context, skipped, &written, skipped, position) != 1) {
            crypto_failure();
        }
    }
    // In place, in slices that fit OpenSSL's int lengths.
    constexpr std::size_t slice = std::size_t{1} << 30;
    for (std::size_t done = 0; done < buffer.size(); done += slice) {
        auto const length = static_cast<int>(std::min(slice, buffer.size() - done));
        if (EVP_EncryptUpdate(context, buffer.data() + done, &written, buffer.data() + done,
                              length) != 1) {
            crypto_failure();
        }
    }
}

} // namespace zopack
