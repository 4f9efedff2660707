#include "store/file_facts.hpp"

#include <sys/stat.h>

namespace zarvo {

std::optional<FileFacts> file_facts(std::filesystem::path const& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    FileFacts facts;
    facts.size = static_cast<std::uint64_t>(status.st_size);
    facts.directory = S_ISDIR(status.st_mode);
    facts.regular = S_ISREG(status.st_mode);
    if (status.st_mtim.tv_sec >= 0) {
        facts.mtime_ns = static_cast<unsigned __int128>(status.st_mtim.tv_sec) * 1'000'000'000u +
                         static_cast<unsigned __int128>(status.st_mtim.tv_nsec);
    }
    return facts;
}

bool is_regular_file_path(std::filesystem::path const& path) {
    // stat follows links, so a link to a file counts as the file and a dangling link as nothing.
    // A FIFO or a device is no file: opening one to read it would block the check.
    auto facts = file_facts(path);
    return facts.has_value() && facts->regular;
}

} // namespace zarvo
