/*
 * Replaces an installed launcher with the files of a package. `install_target_for` works out where
 * they go, and `check_installable` tells whether that place can take them; `install_package` does
 * not ask that question itself. One `Installation` plans every step, makes missing folders, writes
 * each file under a staged name beside its target, and then renames them all into place. Up to the
 * first rename the installed files are untouched, and a failure until then removes what was staged
 * or made.
 */
#include "app/self_update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

std::string reason_of(int error_number) {
    return std::strerror(error_number);
}

// Used by the probe, the folder step and the staging step, so a lack of write permission reads the
// same wherever it shows.
std::string not_writable(fs::path const& folder, int error_number) {
    return "cannot install the update: the launcher's folder " + folder.string() +
           " is not writable (" + reason_of(error_number) + "); the launcher keeps its version";
}

// One descriptor, closed when it goes.
class Descriptor {
public:
    // Takes the result of open as it is: a negative value means no descriptor, and the destructor
    // then does nothing.
    explicit Descriptor(int value) : value_(value) {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor() {
        if (value_ >= 0) {
            ::close(value_);
        }
    }
    int get() const { return value_; }
    // Closes now and reports the error that close gives (a late write error).
    int close() {
        int const result = ::close(value_);
        // Forgotten even when close fails: Linux has released the number by then, and another
        // thread may already have it for a different file, which a second close would hit.
        value_ = -1;
        return result;
    }

private:
    int value_;
};

// write may take only part of the bytes: of 10 it may take 4, and the loop goes on with the other
// 6. An interrupted call is repeated. On false, errno still holds the reason.
bool write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A rename lasts through a power loss only once its folder is flushed. This is best effort, as the
// new files are already in place when it runs.
void flush_folder(fs::path const& folder) {
    Descriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.get() >= 0) {
        (void)::fsync(descriptor.get());
    }
}

// Appends to the whole file name and stays in the same folder, hence normally on the same file
// system, which rename requires.
fs::path staged_path(fs::path const& target) {
    fs::path staged = target;
    staged += std::string(staged_suffix);
    return staged;
}

// What an installation does, worked out before a byte is written.
struct Step {
    fs::path target;
    // Points into the caller's vector of entries, which must stay alive and unchanged during the
    // installation.
    PackageEntry const* entry;
};

// Good for one run. It keeps a reference to the target and the list of what it has written, so
// that its destructor can clean up after an early return.
class Installation {
public:
    explicit Installation(InstallTarget const& target) : target_(target) {}
    Installation(Installation const&) = delete;
    Installation& operator=(Installation const&) = delete;

    // Undoes whatever was written unless the new files were put in place.
    ~Installation() {
        if (committed_) {
            return;
        }
        std::error_code ignored;
        for (auto const& staged : staged_) {
            fs::remove(staged, ignored);
        }
        // Parents were recorded before their children, so going backwards empties a parent before
        // it is removed.
        for (auto folder = created_folders_.rbegin(); folder != created_folders_.rend(); ++folder) {
            fs::remove(*folder, ignored); // only removes it when it is still empty
        }
    }

    // The order matters: planning refuses a bad package before the disk changes, folders must
    // exist before files are staged in them, and no rename happens until every file has been
    // staged.
    std::expected<void, std::string> run(std::vector<PackageEntry> const& entries) {
        if (auto planned = plan(entries); !planned) {
            return planned;
        }
        for (auto const& folder : folders_) {
            if (auto made = make_folder(folder.first, folder.second); !made) {
                return made;
            }
        }
        for (auto const& step : files_) {
            if (auto staged = stage(step); !staged) {
                return staged;
            }
        }
        return commit();
    }

private:
    std::expected<void, std::string> plan(std::vector<PackageEntry> const& entries) {
        std::set<fs::path> parents;
        for (auto const& entry : entries) {
            // The program goes to the path of the running file, whatever name that has on disk;
            // the other entries go below the prefix under their own paths.
            bool const is_program = entry.path == target_.program_entry;
            if (target_.program_only && !is_program) {
                continue;
            }
            fs::path const target = is_program ? target_.program_file : target_.prefix / entry.path;
            std::error_code error;
            // Does not follow links, so a link in a file's place counts as the link itself and can
            // be replaced, even when it points to a folder.
            auto const status = fs::symlink_status(target, error);
            bool const exists = !error && fs::exists(status);
            if (entry.kind == PackageEntryKind::Folder) {
                // Here the link is followed: a link to a folder serves as that folder.
                if (exists && !fs::is_directory(fs::status(target, error))) {
                    return std::unexpected("cannot install the update: " + target.string() +
                                           " is in the way of a folder");
                }
                folders_.emplace_back(target, entry.mode);
                continue;
            }
            if (exists && fs::is_directory(status)) {
                return std::unexpected("cannot install the update: " + target.string() +
                                       " is a folder, where the package has a file");
            }
            // Kept apart so that it can be added after all the others, wherever it stands in the
            // package.
            if (is_program) {
                program_ = Step{target, &entry};
            } else {
                files_.push_back(Step{target, &entry});
            }
            parents.insert(target.parent_path());
        }
        if (!program_) {
            return std::unexpected("cannot install the update: the package has no " +
                                   target_.program_entry.string());
        }
        // Parents that the package does not name as folders are made too.
        for (auto const& parent : parents) {
            folders_.emplace_back(parent, 0755u);
        }
        // Paths sort element by element, so "/p/share" comes before "/p/share/icons" and is made
        // with its own mode. When a path is listed twice, the second turn finds the folder and
        // does nothing.
        std::sort(folders_.begin(), folders_.end());
        files_.push_back(*program_); // the program file goes in last
        return {};
    }

    std::expected<void, std::string> make_folder(fs::path const& folder, unsigned mode) {
        // Parents first, each one recorded so that a failed installation can take it away again.
        std::vector<fs::path> missing;
        // Climbs until a folder exists. For "/p/share/icons" with only "/p" present, `missing`
        // holds icons, then share, and the loop below makes them in reverse.
        for (fs::path probe = folder; !probe.empty(); probe = probe.parent_path()) {
            std::error_code error;
            if (fs::exists(probe, error)) {
                break;
            }
            missing.push_back(probe);
            // The root is its own parent, so without this the climb would not end there.
            if (probe == probe.parent_path()) {
                break;
            }
        }
        for (auto next = missing.rbegin(); next != missing.rend(); ++next) {
            // A folder that appeared since the climb (EEXIST) is accepted. A mode of 0 becomes
            // 0755, and the process umask still applies.
            if (::mkdir(next->c_str(), mode == 0 ? 0755u : mode) != 0 && errno != EEXIST) {
                // Copied at once, because building paths and strings can change errno.
                int const error_number = errno;
                if (error_number == EACCES || error_number == EROFS || error_number == EPERM) {
                    return std::unexpected(not_writable(next->parent_path(), error_number));
                }
                return std::unexpected("cannot install the update: cannot make the folder " +
                                       next->string() + ": " + reason_of(error_number));
            }
            created_folders_.push_back(*next);
        }
        return {};
    }

    std::expected<void, std::string> stage(Step const& step) {
        fs::path const staged = staged_path(step.target);
        (void)::unlink(staged.c_str()); // what a killed installation left
        // With O_EXCL the open fails if the name has come back since the unlink, and it does not
        // follow a link there. The file stays private to its owner until its final mode is set.
        Descriptor descriptor(
            ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600));
        if (descriptor.get() < 0) {
            int const error_number = errno;
            if (error_number == EACCES || error_number == EROFS || error_number == EPERM) {
                return std::unexpected(not_writable(step.target.parent_path(), error_number));
            }
            return std::unexpected("cannot install the update: cannot write " + staged.string() +
                                   ": " + reason_of(error_number));
        }
        // Recorded as soon as the file exists, so a half-written one is removed too.
        staged_.push_back(staged);
        auto const failed = [&](int error_number) {
            return std::unexpected("cannot install the update: cannot write " + staged.string() +
                                   ": " + reason_of(error_number));
        };
        if (!write_all(descriptor.get(), step.entry->contents)) {
            return failed(errno);
        }
        // fchmod sets the exact mode, which the umask would have cut down at open. The flush comes
        // before the rename, so that after a crash the final name does not stand for contents that
        // never reached the disk.
        if (::fchmod(descriptor.get(), step.entry->mode) != 0 || ::fsync(descriptor.get()) != 0) {
            return failed(errno);
        }
        if (descriptor.close() != 0) {
            return failed(errno);
        }
        return {};
    }

    std::expected<void, std::string> commit() {
        std::set<fs::path> touched;
        for (auto const& step : files_) {
            fs::path const staged = staged_path(step.target);
            // Rename swaps the name in one step, so an opener gets either the old file or the new
            // one. The running program keeps its old file open and is not disturbed.
            if (::rename(staged.c_str(), step.target.c_str()) != 0) {
                return std::unexpected("cannot install the update: cannot replace " +
                                       step.target.string() + ": " + reason_of(errno));
            }
            touched.insert(step.target.parent_path());
        }
        // Set before flushing: the staged names are gone and the new folders are in use, so the
        // destructor has nothing left to undo.
        committed_ = true;
        for (auto const& folder : touched) {
            flush_folder(folder);
        }
        return {};
    }

    InstallTarget const& target_;
    std::vector<std::pair<fs::path, unsigned>> folders_;
    std::vector<Step> files_;
    std::optional<Step> program_;
    std::vector<fs::path> staged_;
    std::vector<fs::path> created_folders_;
    bool committed_ = false;
};

} // namespace

// For "/opt/app/bin/tool" the prefix is "/opt/app" and the package entry "bin/tool".
InstallTarget install_target_for(std::filesystem::path const& running_program,
                                 std::optional<std::filesystem::path> const& appimage) {
    InstallTarget target;
    target.program_entry = fs::path("bin") / running_program.filename();
    // Inside an AppImage the running path lies in its temporary mount, so the image file itself is
    // the target. Only the program entry is then used, and its name is fixed instead of taken from
    // the running file.
    if (appimage) {
        target.program_file = *appimage;
        target.prefix = appimage->parent_path();
        target.program_entry = fs::path("bin") / "zarvo-launcher";
        target.program_only = true;
        return target;
    }
    target.program_file = running_program;
    target.prefix = running_program.parent_path().parent_path();
    return target;
}

std::expected<void, std::string> check_installable(InstallTarget const& target) {
    std::error_code error;
    // This check and the next are skipped for a single-file target, which may lie in any folder. A
    // marker that cannot be looked up counts as absent.
    if (!target.program_only && fs::exists(target.prefix / system_package_marker, error)) {
        return std::unexpected(
            "this launcher was installed by the system's package manager, which updates it: "
            "the self-update leaves it alone (install the new version with apt)");
    }
    // Anything else than <prefix>/bin/<program> (a program run from its build folder) is no
    // installed tree: the package's other files would land beside it, in the wrong places.
    if (!target.program_only && target.program_file.parent_path().filename() != "bin") {
        return std::unexpected("cannot install the update: " + target.program_file.string() +
                               " is not in the bin folder of an installed launcher");
    }
    // A probe file tells a read-only mount and a folder of another owner alike, for root too.
    fs::path const folder = target.program_file.parent_path();
    // The folder is what counts: staging and renaming need write permission there, not on the
    // program file.
    fs::path const probe = folder / ".zo-write-test";
    int const descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return std::unexpected(not_writable(folder, errno));
    }
    ::close(descriptor);
    ::unlink(probe.c_str());
    return {};
}

std::expected<void, std::string> install_package(InstallTarget const& target,
                                                 std::vector<PackageEntry> const& entries) {
    // Its destructor runs before the caller gets the result, so after a reported failure the
    // clean-up is already done.
    Installation installation(target);
    return installation.run(entries);
}

} // namespace zarvo
