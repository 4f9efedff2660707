#include "store/part_origin.hpp"

#include "store/file_descriptor.hpp"
#include "store/state_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zarvo {

std::filesystem::path part_origin_path(std::filesystem::path const& root, std::string_view name) {
    std::string file_name(name);
    file_name += ".partfor";
    return root / "packs" / file_name;
}

namespace {

constexpr std::size_t length_width = 20; // digits of the largest 64-bit length

// The length written in place after the digest and its line end.
std::string length_text(std::uint64_t length) {
    auto digits = std::to_string(length);
    return std::string(length_width - digits.size(), '0') + digits;
}

std::optional<std::string> read_record(std::filesystem::path const& root, std::string_view name) {
    auto bytes = read_whole_file(part_origin_path(root, name));
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

} // namespace

std::optional<std::string> read_part_origin(std::filesystem::path const& root,
                                            std::string_view name) {
    auto record = read_record(root, name);
    if (!record) {
        return std::nullopt;
    }
    return record->substr(0, record->find('\n'));
}

std::optional<std::uint64_t> read_part_durable_length(std::filesystem::path const& root,
                                                      std::string_view name) {
    auto record = read_record(root, name);
    if (!record) {
        return std::nullopt;
    }
    auto const end = record->find('\n');
    if (end == std::string::npos || record->size() - end - 1 != length_width) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    for (char digit : std::string_view(*record).substr(end + 1)) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        auto const value = static_cast<std::uint64_t>(digit - '0');
        if (length > (UINT64_MAX - value) / 10) {
            return std::nullopt;
        }
        length = length * 10 + value;
    }
    return length;
}

void record_part_origin(std::filesystem::path const& root, std::string_view name,
                        std::string_view sha256) {
    // Written in place, without a temporary file that a crash could leave behind: a record cut
    // short names no digest, so its .part counts as another version's and is fetched afresh.
    FileDescriptor file(::open(part_origin_path(root, name).c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string text(sha256);
    text += '\n';
    text += length_text(0);
    if (!file.valid() || !write_all(file.get(), text)) {
        return;
    }
    if (::fsync(file.get()) == 0) {
        (void)flush_folder(root / "packs");
    }
}

void record_part_durable_length(std::filesystem::path const& root, std::string_view name,
                                std::uint64_t length) {
    auto const path = part_origin_path(root, name);
    auto record = read_record(root, name);
    if (!record) {
        return;
    }
    auto const end = record->find('\n');
    if (end == std::string::npos || record->size() - end - 1 != length_width) {
        return;
    }
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.valid()) {
        return;
    }
    // One write of a few bytes within one block, over the old length: a power cut keeps the
    // old length or the new one, and either names bytes that are on the disk.
    auto const text = length_text(length);
    std::size_t done = 0;
    while (done < text.size()) {
        auto const written = ::pwrite(file.get(), text.data() + done, text.size() - done,
                                      static_cast<off_t>(end + 1 + done));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(written);
    }
    (void)::fdatasync(file.get());
}

void forget_part_origin(std::filesystem::path const& root, std::string_view name) {
    std::error_code error;
    if (std::filesystem::remove(part_origin_path(root, name), error)) {
        (void)flush_folder(root / "packs");
    }
}

bool part_begun_for_another_version(std::filesystem::path const& root, std::string_view name,
                                    std::string_view sha256) {
    auto origin = read_part_origin(root, name);
    return origin && *origin != sha256;
}

} // namespace zarvo
