/*
 * Turns a list of entry descriptions into the bytes of a tar package that a test can hand straight
 * to the package reader. build_package opens a libarchive writer on a memory buffer, writes the
 * entries in the given order, adds the bytes of regular files and returns the used part of the
 * buffer. Paths, modes and link targets are passed on unchecked, so a test can describe a package
 * the reader must refuse. A failed open or header throws std::runtime_error.
 */
#pragma once

// Release packages built in memory for the self-update tests, with libarchive's writer: any mix
// of files, folders and the entries a package must never hold (links, devices, FIFOs, absolute
// and ".." paths), gzip-compressed or not.

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace zarvo::testing {

enum class TestEntryKind { File, Folder, Symlink, Hardlink, CharacterDevice, Fifo };

struct TestEntry {
    std::string path;
    TestEntryKind kind = TestEntryKind::File;
    std::string contents; // a file's bytes
    unsigned mode = 0644;
    std::string link; // the target of a link
};

enum class Compression { Gzip, None };

inline std::string build_package(std::vector<TestEntry> const& entries,
                                 Compression compression = Compression::Gzip) {
    struct archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    if (compression == Compression::Gzip) {
        archive_write_add_filter_gzip(writer);
    }
    // 64 MiB, allocated for each call; the finished package, after compression, has to fit in it.
    std::vector<char> buffer(64 * 1024 * 1024);
    std::size_t used = 0;
    if (archive_write_open_memory(writer, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
        throw std::runtime_error("cannot open the archive writer");
    }
    for (auto const& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
        case TestEntryKind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // Tar stores the size in the header, ahead of the data, so it must be set before the
            // header is written.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.contents.size()));
            break;
        case TestEntryKind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TestEntryKind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.link.c_str());
            break;
        case TestEntryKind::Hardlink:
            // Tar has no file type for a hard link: it is a regular entry with a link target, and
            // here it carries no data.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.link.c_str());
            break;
        case TestEntryKind::CharacterDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case TestEntryKind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        // Anything but ARCHIVE_OK stops the build, warnings included, so a test does not run on an
        // altered entry.
        if (archive_write_header(writer, entry) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("cannot write an entry: ") +
                                     archive_error_string(writer));
        }
        if (item.kind == TestEntryKind::File && !item.contents.empty()) {
            archive_write_data(writer, item.contents.data(), item.contents.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the compressor. `used` is complete only
    // after it.
    archive_write_close(writer);
    archive_write_free(writer);
    return std::string(buffer.data(), used);
}

} // namespace zarvo::testing
