// Turns off OpenSSL's clean-up at process exit, before anything else uses OpenSSL. The worker
// pool's threads and the game's request threads use OpenSSL and are still running when the
// program exits; OpenSSL's exit handler frees their per-thread state while they end, which ended
// about one exit in fifteen with a double free or a crash when 64 such threads were ending. The
// process is ending anyway, so nothing is lost by leaving that memory to the system.
//
// libs/zopack/CMakeLists.txt links this file into every program that links the pack library
// (nothing refers to it, so a static library would leave it out).

#include <openssl/crypto.h>

namespace {

[[gnu::constructor]] void keep_openssl_state_through_exit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace
