// The clean-up steps of the patch run against a folder whose listing fails part way. The fault is
// made by this test program's own readdir, which stands in front of the C library's for every
// library the program loads (libstdc++'s folder iterator included) and fails the second read of
// one chosen folder with EIO once it has given one entry other than "." and "..". It is a program
// of its own so that no other test meets it.

#include "patch_fixture.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <string_view>

namespace {

std::mutex fault_mutex;
std::string failing_folder;     // guarded by fault_mutex; empty: no fault
DIR* failing_listing = nullptr; // the listing of it that already gave a real entry

std::string folder_of(DIR* listing) {
    char target[PATH_MAX];
    auto link = "/proc/self/fd/" + std::to_string(::dirfd(listing));
    auto length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

} // namespace

extern "C" struct dirent* readdir(DIR* listing) {
    using Real = struct dirent* (*)(DIR*);
    static Real const real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
    std::lock_guard guard(fault_mutex);
    if (failing_folder.empty() || folder_of(listing) != failing_folder) {
        return real(listing);
    }
    if (failing_listing == listing) {
        errno = EIO;
        return nullptr;
    }
    auto* entry = real(listing);
    if (entry != nullptr && std::string_view(entry->d_name) != "." &&
        std::string_view(entry->d_name) != "..") {
        failing_listing = listing;
    }
    return entry;
}

namespace zarvo::testing {
namespace {

class ListingFaultTest : public PatchFixture {
protected:
    void fail_listing_of(std::filesystem::path const& folder) {
        std::lock_guard guard(fault_mutex);
        failing_folder = std::filesystem::canonical(folder).string();
        failing_listing = nullptr;
    }
    void TearDown() override {
        {
            std::lock_guard guard(fault_mutex);
            failing_folder.clear();
        }
        PatchFixture::TearDown();
    }
};

TEST_F(ListingFaultTest, ListingThatFailsPartWayIsSkippedByTheCleanUp) {
    publish(standard_builder());
    ASSERT_TRUE(run());
    for (auto const& folder : {root / "packs", root / "state" / "index"}) {
        write_file(folder / "stale1.zop", "x");
        write_file(folder / "stale2.part", "x");
        fail_listing_of(folder);
        std::expected<PatchOutcome, std::string> outcome;
        EXPECT_NO_THROW(outcome = run()) << folder;
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    }
}

} // namespace
} // namespace zarvo::testing
