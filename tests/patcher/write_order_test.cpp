// The order of the patch run's writes against a power cut. A cut keeps only what was flushed: a
// file's bytes once the file is flushed, a name made, renamed or removed once its folder is. This
// test program's own write, pwrite, ftruncate, sendfile, copy_file_range, open, mkdir, rename,
// unlink, remove, fsync and fdatasync stand in front of the C library's (for every library the
// program loads, libstdc++'s file functions included), keep track of what under the install
// folder is written but not yet flushed, and note each time the run relies on such a write:
//   - a file is renamed while its bytes are not flushed (the new name could then hold zeros);
//   - a state file is put in place (state/*.json, current.bin, a shard) while a pack's bytes, or
//     a name of a pack or of a state file, are not flushed (the record could then outlive what
//     it describes);
//   - a .partfor record names more bytes of its .part as on the disk than were flushed (a
//     resume would build on zeros);
//   - the run ends with a name or a pack's bytes not flushed.
// It is a program of its own so that no other test meets these functions.

#include "patch_fixture.hpp"

#include "store/state_files.hpp"
#include "support/scoped_environment.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::atomic<bool> recording{false};
std::mutex record_mutex;
std::string watched_root;                                     // canonical; guarded by record_mutex
std::set<std::string> unflushed_files;                        // bytes or length not flushed
std::map<std::string, std::set<std::string>> unflushed_names; // folder -> names changed in it
std::vector<std::string> faults;
std::map<std::string, off_t> flushed_lengths; // file -> its length at its last flush

template <typename Function> Function real(char const* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

std::string path_of_descriptor(int descriptor) {
    char target[PATH_MAX];
    auto link = "/proc/self/fd/" + std::to_string(descriptor);
    auto length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The canonical form of a path whose folder exists (the name itself need not).
std::string canonical_of(char const* path) {
    std::string text(path);
    auto slash = text.rfind('/');
    std::string folder = slash == std::string::npos ? "." : text.substr(0, slash);
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    char resolved[PATH_MAX];
    if (::realpath(folder.empty() ? "/" : folder.c_str(), resolved) == nullptr) {
        return text;
    }
    return std::string(resolved) + "/" + name;
}

bool watched(std::string const& path) {
    return !watched_root.empty() && path.starts_with(watched_root + "/");
}

std::string folder_of(std::string const& path) {
    return path.substr(0, path.rfind('/'));
}
std::string name_of(std::string const& path) {
    return path.substr(path.rfind('/') + 1);
}
std::string shown(std::string const& path) {
    return path.substr(watched_root.size() + 1);
}

bool is_temporary(std::string const& path) {
    return path.ends_with(".tmp");
}
// What a later step relies on: the packs in place and the state files.
bool relied_on(std::string const& path) {
    return path.ends_with(".zop") || path.starts_with(watched_root + "/state/");
}

void note_written(int descriptor) {
    if (!recording.load()) {
        return;
    }
    auto path = path_of_descriptor(descriptor);
    std::lock_guard guard(record_mutex);
    if (watched(path)) {
        unflushed_files.insert(path);
    }
}

void note_name_changed(std::string const& path) {
    if (watched(path) && !is_temporary(path)) {
        unflushed_names[folder_of(path)].insert(name_of(path));
    }
}

// Everything relied on that is not yet on the disk, but `except`.
std::vector<std::string> relied_on_unflushed(std::string const& except) {
    std::vector<std::string> found;
    for (auto const& path : unflushed_files) {
        if (relied_on(path) && path != except) {
            found.push_back("bytes of " + shown(path));
        }
    }
    for (auto const& [folder, names] : unflushed_names) {
        for (auto const& name : names) {
            auto path = folder + "/" + name;
            if (relied_on(path) && path != except) {
                found.push_back("name " + shown(path));
            }
        }
    }
    return found;
}

void note_flushed(int descriptor) {
    if (!recording.load()) {
        return;
    }
    auto path = path_of_descriptor(descriptor);
    struct stat status {};
    bool const sized = ::fstat(descriptor, &status) == 0;
    std::lock_guard guard(record_mutex);
    unflushed_files.erase(path);
    unflushed_names.erase(path);
    if (sized) {
        flushed_lengths[path] = status.st_size;
    }
}

// A .partfor's length, rewritten in place (20 digits), must name bytes of its .part that were
// flushed: a resume builds on them.
void check_recorded_length(int descriptor, void const* bytes, size_t count) {
    if (!recording.load() || count != 20) {
        return;
    }
    auto path = path_of_descriptor(descriptor);
    if (!path.ends_with(".partfor")) {
        return;
    }
    std::string_view const text(static_cast<char const*>(bytes), count);
    long long length = 0;
    for (char digit : text) {
        length = length * 10 + (digit - '0');
    }
    auto const part = path.substr(0, path.size() - 3);
    std::lock_guard guard(record_mutex);
    auto const flushed = flushed_lengths.find(part);
    auto const on_disk = flushed == flushed_lengths.end() ? 0 : flushed->second;
    if (length > on_disk) {
        faults.push_back(shown(path) + " records " + std::to_string(length) +
                         " bytes on the disk, " + std::to_string(on_disk) + " were flushed");
    }
}

} // namespace

extern "C" ssize_t write(int descriptor, void const* bytes, size_t count) {
    static auto const call = real<ssize_t (*)(int, void const*, size_t)>("write");
    auto result = call(descriptor, bytes, count);
    if (result > 0) {
        note_written(descriptor);
    }
    return result;
}

extern "C" ssize_t pwrite(int descriptor, void const* bytes, size_t count, off_t offset) {
    static auto const call = real<ssize_t (*)(int, void const*, size_t, off_t)>("pwrite");
    check_recorded_length(descriptor, bytes, count);
    auto result = call(descriptor, bytes, count, offset);
    if (result > 0) {
        note_written(descriptor);
    }
    return result;
}

extern "C" int ftruncate(int descriptor, off_t length) {
    static auto const call = real<int (*)(int, off_t)>("ftruncate");
    auto result = call(descriptor, length);
    if (result == 0) {
        note_written(descriptor);
    }
    return result;
}

extern "C" ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    static auto const call = real<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
    auto result = call(out, in, offset, count);
    if (result > 0) {
        note_written(out);
    }
    return result;
}

extern "C" ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset,
                                   size_t count, unsigned int flags) {
    static auto const call =
        real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
    auto result = call(in, in_offset, out, out_offset, count, flags);
    if (result > 0) {
        note_written(out);
    }
    return result;
}

namespace {

int recorded_open(char const* symbol, char const* path, int flags, mode_t mode) {
    using Open = int (*)(char const*, int, ...);
    static auto const open_call = real<Open>("open");
    static auto const open64_call = real<Open>("open64");
    bool const existed = (flags & O_CREAT) == 0 || ::access(path, F_OK) == 0;
    int const descriptor =
        (std::string_view(symbol) == "open" ? open_call : open64_call)(path, flags, mode);
    if (descriptor >= 0 && recording.load()) {
        auto const canonical = canonical_of(path);
        std::lock_guard guard(record_mutex);
        if (!existed) {
            note_name_changed(canonical);
        }
        if (watched(canonical) && (flags & O_TRUNC) != 0 && existed) {
            unflushed_files.insert(canonical);
        }
    }
    return descriptor;
}

} // namespace

extern "C" int open(char const* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return recorded_open("open", path, flags, mode);
}

extern "C" int open64(char const* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return recorded_open("open64", path, flags, mode);
}

extern "C" int mkdir(char const* path, mode_t mode) {
    static auto const call = real<int (*)(char const*, mode_t)>("mkdir");
    auto result = call(path, mode);
    if (result == 0 && recording.load()) {
        auto const canonical = canonical_of(path);
        std::lock_guard guard(record_mutex);
        note_name_changed(canonical);
    }
    return result;
}

extern "C" int rename(char const* from, char const* to) {
    static auto const call = real<int (*)(char const*, char const*)>("rename");
    std::string source;
    std::string target;
    if (recording.load()) {
        source = canonical_of(from);
        target = canonical_of(to);
    }
    auto result = call(from, to);
    if (result == 0 && recording.load()) {
        std::lock_guard guard(record_mutex);
        if (watched(target)) {
            if (unflushed_files.erase(source) > 0) {
                faults.push_back("renamed before its bytes were flushed: " + shown(source));
                unflushed_files.insert(target);
            }
            if (relied_on(target) && target.starts_with(watched_root + "/state/")) {
                for (auto const& missing : relied_on_unflushed(target)) {
                    faults.push_back(shown(target) + " put in place before the " + missing +
                                     " was flushed");
                }
            }
            note_name_changed(source);
            note_name_changed(target);
        }
    }
    return result;
}

namespace {

void note_removed(std::string const& canonical) {
    std::lock_guard guard(record_mutex);
    unflushed_files.erase(canonical);
    note_name_changed(canonical);
}

} // namespace

extern "C" int unlink(char const* path) {
    static auto const call = real<int (*)(char const*)>("unlink");
    auto const canonical = recording.load() ? canonical_of(path) : std::string();
    auto result = call(path);
    if (result == 0 && recording.load()) {
        note_removed(canonical);
    }
    return result;
}

extern "C" int remove(char const* path) {
    static auto const call = real<int (*)(char const*)>("remove");
    auto const canonical = recording.load() ? canonical_of(path) : std::string();
    auto result = call(path);
    if (result == 0 && recording.load()) {
        note_removed(canonical);
    }
    return result;
}

extern "C" int fsync(int descriptor) {
    static auto const call = real<int (*)(int)>("fsync");
    auto result = call(descriptor);
    if (result == 0) {
        note_flushed(descriptor);
    }
    return result;
}

extern "C" int fdatasync(int descriptor) {
    static auto const call = real<int (*)(int)>("fdatasync");
    auto result = call(descriptor);
    if (result == 0) {
        note_flushed(descriptor);
    }
    return result;
}

namespace zarvo::testing {
namespace {

class WriteOrderTest : public PatchFixture {
protected:
    void SetUp() override {
        PatchFixture::SetUp();
        std::filesystem::create_directories(root);
        std::lock_guard guard(record_mutex);
        watched_root = std::filesystem::canonical(root).string();
        unflushed_files.clear();
        unflushed_names.clear();
        flushed_lengths.clear();
        faults.clear();
    }
    void TearDown() override {
        recording.store(false);
        PatchFixture::TearDown();
    }

    // Runs one check while recording; every fault found, and what is left unflushed at its end.
    std::vector<std::string> recorded_run(Repair repair = Repair::No) {
        recording.store(true);
        auto outcome = run(repair);
        recording.store(false);
        EXPECT_TRUE(outcome) << outcome.error();
        std::lock_guard guard(record_mutex);
        auto found = faults;
        for (auto const& missing : relied_on_unflushed({})) {
            found.push_back("left at the end: " + missing);
        }
        faults.clear();
        return found;
    }
};

std::string joined(std::vector<std::string> const& lines) {
    std::string text;
    for (auto const& line : lines) {
        text += line + "\n";
    }
    return text;
}

TEST_F(WriteOrderTest, FirstInstallFlushesEachWriteBeforeRelyingOnIt) {
    auto release = publish(standard_builder(1, "b1"));
    auto found = recorded_run();
    EXPECT_TRUE(found.empty()) << joined(found);
    EXPECT_EQ(installed_digest("alpha"), pack_of(release, "alpha").sha256);
}

TEST_F(WriteOrderTest, UpdateFlushesEachWriteBeforeRelyingOnIt) {
    publish(standard_builder(1, "b1"));
    ASSERT_TRUE(run());
    auto builder = standard_builder(2, "b2");
    builder.add_generated_file("ui/extra.bin", 200'000, 77, "beta");
    auto second = publish(builder);
    auto found = recorded_run();
    EXPECT_TRUE(found.empty()) << joined(found);
    EXPECT_EQ(installed_digest("beta"), pack_of(second, "beta").sha256);
}

TEST_F(WriteOrderTest, ImportOfShippedContentFlushesBeforeRecording) {
    auto seed_release = standard_builder(1, "b1").build(folder.path() / "seed-release");
    auto seed = folder.path() / "seed";
    write_seed_folder(seed_release, seed);
    ScopedEnvironment content("ZO_CONTENT_DIR", seed.string());
    auto release = publish(standard_builder(1, "b1"));
    auto found = recorded_run();
    EXPECT_TRUE(found.empty()) << joined(found);
    EXPECT_EQ(installed_digest("alpha"), pack_of(release, "alpha").sha256);
}

// A cut transfer keeps its bytes for the next pass, which resumes from the length recorded as
// on the disk; that length must have been flushed.
TEST_F(WriteOrderTest, CutDownloadRecordsOnlyFlushedBytesAndResumes) {
    auto release = publish(standard_builder(1, "b1"));
    host->queue_fault("packs/alpha.zop", Fault{.cut_after = 20'000, .times = 1});
    ::testing::internal::CaptureStderr();
    auto found = recorded_run();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(found.empty()) << joined(found);
    EXPECT_EQ(installed_digest("alpha"), pack_of(release, "alpha").sha256);
    auto requests = requests_of("packs/alpha.zop");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].range.starts_with("bytes=")) << requests[1].range;
}

TEST_F(WriteOrderTest, RepairOfADamagedAndAnOverlongPackFlushesBeforeRecording) {
    auto release = publish(standard_builder(1, "b1"));
    ASSERT_TRUE(run());
    {
        // One byte changed in alpha, and beta made longer than its size, to be cut back.
        FILE* alpha = std::fopen(pack_path(root, "alpha").c_str(), "r+b");
        ASSERT_NE(alpha, nullptr);
        std::fseek(alpha, 100, SEEK_SET);
        std::fputc('X', alpha);
        std::fclose(alpha);
        std::filesystem::resize_file(pack_path(root, "beta"), pack_of(release, "beta").size + 999);
    }
    auto found = recorded_run(Repair::Yes);
    EXPECT_TRUE(found.empty()) << joined(found);
    EXPECT_EQ(installed_digest("alpha"), pack_of(release, "alpha").sha256);
    EXPECT_EQ(installed_digest("beta"), pack_of(release, "beta").sha256);
}

// The recording itself: a rename of unflushed bytes and a record put in place before a pack's
// name is flushed are both found.
TEST_F(WriteOrderTest, RecorderFindsARenameOfUnflushedBytesAndAnEarlyRecord) {
    std::filesystem::create_directories(root / "packs");
    std::filesystem::create_directories(root / "state");
    recording.store(true);
    auto const part = part_path(root, "alpha");
    int descriptor = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::write(descriptor, "abc", 3), 3);
    ::close(descriptor);
    ASSERT_EQ(::rename(part.c_str(), pack_path(root, "alpha").c_str()), 0);
    ASSERT_TRUE(write_atomic(root / "state" / "packstat.json", std::string_view("{}")));
    recording.store(false);
    std::lock_guard guard(record_mutex);
    auto text = joined(faults);
    EXPECT_NE(text.find("renamed before its bytes were flushed: packs/alpha.part"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("state/packstat.json put in place before the bytes of packs/alpha.zop"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("state/packstat.json put in place before the name packs/alpha.zop"),
              std::string::npos)
        << text;
    faults.clear();
}

} // namespace
} // namespace zarvo::testing
