// Starts 64 threads that each take a SHA-256 through OpenSSL, then exits while they end: what a
// program with a pool of threads that used OpenSSL does when it ends.

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

int main() {
    static std::atomic<bool> release{false};
    for (int count = 0; count < 64; ++count) {
        std::thread([] {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            char const data[] = "pack bytes";
            EVP_Digest(data, sizeof data, digest, &length, EVP_sha256(), nullptr);
            while (!release.load()) {
                std::this_thread::yield();
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    release = true;
    std::exit(0);
}
