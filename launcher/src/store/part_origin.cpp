#include "store/part_origin.hpp"

#include "store/file_descriptor.hpp"
#include "store/state_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace zarvo {

std::filesystem::path part_origin_path(std::filesystem::path const& root, std::string_view name) {
    std::string file_name(name);
    file_name += ".partfor";
    return root / "packs" / file_name;
}

std::optional<std::string> read_part_origin(std::filesystem::path const& root,
                                            std::string_view name) {
    auto bytes = read_whole_file(part_origin_path(root, name));
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

void record_part_origin(std::filesystem::path const& root, std::string_view name,
                        std::string_view sha256) {
    // Written in place, without a temporary file that a crash could leave behind: a record cut
    // short names no digest, so its .part counts as another version's and is fetched afresh.
    FileDescriptor file(::open(part_origin_path(root, name).c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid() || !write_all(file.get(), sha256)) {
        return;
    }
    (void)::fsync(file.get());
}

void forget_part_origin(std::filesystem::path const& root, std::string_view name) {
    std::error_code ignored;
    std::filesystem::remove(part_origin_path(root, name), ignored);
}

bool part_begun_for_another_version(std::filesystem::path const& root, std::string_view name,
                                    std::string_view sha256) {
    auto origin = read_part_origin(root, name);
    return origin && *origin != sha256;
}

} // namespace zarvo
