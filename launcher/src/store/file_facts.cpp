/*
 * Reads file metadata with stat calls that follow links, and lists the packs folder. PackFolder
 * keeps one descriptor of that folder and resolves names against it, or uses the whole path when
 * the folder could not be opened. Failures come back as an absent value or an empty list, without
 * the reason.
 */
#include "store/file_facts.hpp"

#include "store/state_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace zarvo {
namespace {

FileFacts facts_of(struct stat const& status) {
    FileFacts facts;
    facts.size = static_cast<std::uint64_t>(status.st_size);
    facts.directory = S_ISDIR(status.st_mode);
    facts.regular = S_ISREG(status.st_mode);
    if (status.st_mtim.tv_sec >= 0) {
        // Widened before multiplying, so the product cannot overflow: 2 seconds and 5 nanoseconds
        // give 2,000,000,005.
        facts.mtime_ns = static_cast<unsigned __int128>(status.st_mtim.tv_sec) * 1'000'000'000u +
                         static_cast<unsigned __int128>(status.st_mtim.tv_nsec);
    }
    return facts;
}

} // namespace

std::optional<FileFacts> file_facts(std::filesystem::path const& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return facts_of(status);
}

// The path is built from the member, which is declared before the descriptor and so already set;
// the parameter has been moved from. O_PATH gives a handle for lookups only, which needs no read
// permission on the folder.
PackFolder::PackFolder(std::filesystem::path root)
    : root_(std::move(root)),
      folder_(::open((root_ / "packs").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

std::optional<FileFacts> PackFolder::pack_facts(std::string_view name) const {
    if (!folder_.valid()) {
        return file_facts(pack_path(root_, name));
    }
    std::string file_name(name);
    file_name += ".zop";
    struct stat status {};
    // Links followed, as stat of the whole path would.
    if (::fstatat(folder_.get(), file_name.c_str(), &status, 0) != 0) {
        return std::nullopt;
    }
    return facts_of(status);
}

std::vector<std::optional<FileFacts>>
PackFolder::facts_of_all(std::vector<std::string> const& names) const {
    std::vector<std::optional<FileFacts>> facts;
    facts.reserve(names.size());
    for (auto const& name : names) {
        // An unreadable pack still takes its slot, so each result stays at the position of its
        // name.
        facts.push_back(pack_facts(name));
    }
    return facts;
}

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

} // namespace

std::vector<std::string> PackFolder::entry_names() const {
    std::vector<std::string> names;
    // An O_PATH descriptor cannot be listed, so the folder is opened again for reading. Each call
    // thus has its own read position, and the kept descriptor stays open when the listing is
    // closed.
    int const listing = folder_.valid()
                            ? ::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : ::open((root_ / "packs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return names;
    }
    // On success the stream owns the descriptor and closedir closes both; on failure it is still
    // ours to close.
    std::unique_ptr<DIR, DirectoryCloser> directory(::fdopendir(listing));
    if (!directory) {
        ::close(listing);
        return names;
    }
    while (dirent const* entry = ::readdir(directory.get())) {
        std::string_view const name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return names;
}

bool is_regular_file_path(std::filesystem::path const& path) {
    // stat follows links, so a link to a file counts as the file and a dangling link as nothing.
    // A FIFO or a device is no file: opening one to read it would block the check.
    auto facts = file_facts(path);
    return facts.has_value() && facts->regular;
}

} // namespace zarvo
