// A program that links the pack library ends cleanly while threads that used OpenSSL are ending:
// OpenSSL's own clean-up at exit, which frees those threads' state under them, is off. Without
// that, about one run of the child in fifteen ends with a double free or a crash.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace {

// Enough runs to meet the crash almost surely (about one in fifteen without the fix); the
// sanitizer builds start their programs so slowly that a few runs there only check the path.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int child_runs = 5;
#else
constexpr int child_runs = 150;
#endif

TEST(OpenSslExitTest, ThreadsEndingDuringExitDoNotCrashTheProgram) {
    int crashes = 0;
    for (int run = 0; run < child_runs; ++run) {
        std::string program = ZOPACK_OPENSSL_EXIT_CHILD;
        char* argv[] = {program.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++crashes;
        }
    }
    EXPECT_EQ(crashes, 0);
}

} // namespace
