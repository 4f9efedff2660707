/*
 * Unpacks a gzip-compressed tar held in memory into a list of entries, and gives up on the whole
 * input at the first thing it does not accept. For each header, read_package normalises the path,
 * checks the kind of the entry and looks for a duplicate before it reads a file's bytes. One count
 * of unpacked bytes runs through all the files, so the size limit holds for their sum. A failure
 * returns a text and never a partial list.
 */
#include "app/self_update_package.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <set>
#include <string_view>

namespace zarvo {
namespace {

// Lets the unique_ptr free the reader on every return path of read_package, early refusals
// included.
struct ArchiveCloser {
    void operator()(struct archive* archive) const { archive_read_free(archive); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

std::string refused(std::string_view why) {
    return "package: " + std::string(why);
}

// libarchive gives null when it has recorded no error text, and a std::string must not be built
// from null.
std::string archive_reason(struct archive* archive) {
    char const* text = archive_error_string(archive);
    return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// The entry's path as a relative path of plain components, or the reason it is refused. An
// empty result is the archive's own root ("./").
std::expected<std::filesystem::path, std::string> normal_path(std::string_view raw) {
    if (raw.empty()) {
        return std::unexpected(refused("an entry has no path"));
    }
    if (raw.front() == '/') {
        return std::unexpected(refused("the absolute path " + std::string(raw) + " is refused"));
    }
    std::filesystem::path result;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t const slash = raw.find('/', start);
        std::string_view const part = raw.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Only a whole component counts: "a..b" passes, while "a/../b" is refused rather than
        // resolved to "b".
        if (part == "..") {
            return std::unexpected(
                refused("the path " + std::string(raw) + " is refused: it holds \"..\""));
        }
        // Doubled and trailing slashes yield empty parts. "./bin//a/" becomes "bin/a", so
        // read_package sees different spellings of one path as duplicates.
        if (!part.empty() && part != ".") {
            result /= std::string(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return result;
}

// Reads the current entry's data piece by piece until libarchive reports its end. `unpacked`
// belongs to the caller and must not be reset between files.
std::expected<std::string, std::string>
read_contents(struct archive* archive, std::string const& path, std::uint64_t& unpacked) {
    std::string contents;
    char buffer[64 * 1024];
    while (true) {
        la_ssize_t const count = archive_read_data(archive, buffer, sizeof buffer);
        if (count < 0) {
            return std::unexpected(refused("damaged at " + path + ": " + archive_reason(archive)));
        }
        if (count == 0) {
            return contents;
        }
        unpacked += static_cast<std::uint64_t>(count);
        // Tested before the append, so the contents kept never pass the limit. It counts the bytes
        // that really come out, whatever size the header states.
        if (unpacked > package_unpacked_limit) {
            return std::unexpected(refused("it unpacks to more than 1 GiB"));
        }
        contents.append(buffer, static_cast<std::size_t>(count));
    }
}

} // namespace

std::expected<std::vector<PackageEntry>, std::string>
read_package(std::span<std::uint8_t const> bytes) {
    ArchivePtr archive(archive_read_new());
    if (!archive) {
        return std::unexpected(refused("cannot start the archive reader"));
    }
    // Only what the format names: gzip around a tar, nothing else is even recognised.
    archive_read_support_filter_gzip(archive.get());
    archive_read_support_format_tar(archive.get());
    // The reader works on `bytes` in place, so they must outlive it. The returned entries hold
    // copies and do not depend on them.
    if (archive_read_open_memory(archive.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return std::unexpected(
            refused("not a gzip-compressed tar: " + archive_reason(archive.get())));
    }

    std::vector<PackageEntry> entries;
    std::set<std::filesystem::path> seen;
    std::uint64_t unpacked = 0;
    while (true) {
        struct archive_entry* header = nullptr;
        int const status = archive_read_next_header(archive.get(), &header);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // ARCHIVE_WARN ends here too: a header that libarchive could read only with reservations
        // is refused.
        if (status != ARCHIVE_OK) {
            return std::unexpected(
                refused("not a readable gzip-compressed tar: " + archive_reason(archive.get())));
        }
        // libarchive accepts uncompressed input without being asked, so a plain tar would get this
        // far.
        if (archive_filter_code(archive.get(), 0) != ARCHIVE_FILTER_GZIP) {
            return std::unexpected(refused("not gzip-compressed"));
        }
        // With 10000 entries stored, the next header is refused whatever it holds. Skipped root
        // folders are not counted.
        if (entries.size() >= package_entry_limit) {
            return std::unexpected(refused("it holds more than 10000 entries"));
        }
        char const* raw_path = archive_entry_pathname(header);
        // A missing path becomes an empty one, which normal_path refuses.
        std::string const shown = raw_path != nullptr ? raw_path : "";
        auto path = normal_path(shown);
        if (!path) {
            return std::unexpected(path.error());
        }
        // A hard link is stored as a regular file that names another entry.
        if (archive_entry_hardlink(header) != nullptr) {
            return std::unexpected(refused("the link " + shown + " is refused"));
        }
        PackageEntry entry;
        switch (archive_entry_filetype(header)) {
        case AE_IFDIR:
            entry.kind = PackageEntryKind::Folder;
            break;
        case AE_IFREG:
            entry.kind = PackageEntryKind::File;
            break;
        case AE_IFLNK:
            return std::unexpected(refused("the link " + shown + " is refused"));
        default:
            return std::unexpected(
                refused(shown + " is refused: neither a regular file nor a folder"));
        }
        if (archive_entry_sparse_count(header) > 0) {
            return std::unexpected(refused("the sparse file " + shown + " is refused"));
        }
        if (path->empty()) {
            if (entry.kind == PackageEntryKind::File) {
                return std::unexpected(refused("a file entry has no name"));
            }
            continue; // the archive's root folder: the prefix itself
        }
        // Folders are recorded as well, so a file and a folder of the same path also clash. The
        // set takes its own copy before the path is moved into the entry.
        if (!seen.insert(*path).second) {
            return std::unexpected(refused(path->string() + " is in the package twice"));
        }
        entry.path = std::move(*path);
        // The mask keeps the nine rwx bits: 04755 becomes 0755.
        entry.mode = static_cast<unsigned>(archive_entry_perm(header)) & 0777u;
        if (entry.kind == PackageEntryKind::File) {
            // Errors name `shown` because the normalised path has already been moved from.
            auto contents = read_contents(archive.get(), shown, unpacked);
            if (!contents) {
                return std::unexpected(contents.error());
            }
            entry.contents = std::move(*contents);
        }
        entries.push_back(std::move(entry));
    }
    // A package that holds nothing but its root folder ends here too.
    if (entries.empty()) {
        return std::unexpected(refused("it is empty"));
    }
    return entries;
}

} // namespace zarvo
