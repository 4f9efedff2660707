/*
 * Reads and replaces the small state files, names the files of the install folder, and decides
 * cheaply which packs are still as recorded. Writes go through write_atomic, which fills a
 * temporary file, flushes it and renames it over the target, so a reader finds the old contents or
 * the new ones. The pack statistics make a round trip: packstat_json writes them, load_packstat
 * reads them back, and quick_check_packs compares them with the files on disk. Apart from a
 * counter for temporary names, the state lives on disk.
 */
#include "store/state_files.hpp"

#include "store/file_descriptor.hpp"
#include "store/file_facts.hpp"
#include "store/sha256.hpp"

#include <zopack/json_reader.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace zarvo {
namespace {

// 1 MiB per read, so hashing a large file takes a fixed amount of memory.
constexpr std::size_t hash_block_size = std::size_t{1} << 20;

std::optional<unsigned __int128> mtime_of(struct stat const& status) {
    // A time before 1970 would turn into a huge number in the unsigned cast below, so it counts as
    // no time.
    if (status.st_mtim.tv_sec < 0) {
        return std::nullopt;
    }
    // The cast comes before the multiplication so that the product is formed in 128 bits.
    // 1700000000 seconds and 5 nanoseconds give 1700000000000000005.
    return static_cast<unsigned __int128>(status.st_mtim.tv_sec) * 1'000'000'000u +
           static_cast<unsigned __int128>(status.st_mtim.tv_nsec);
}

// A JSON string literal of `text`: quotes, backslashes and control characters escaped, every
// other byte as it stands.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    for (char character : text) {
        // Plain char may be signed; as a negative number, a UTF-8 byte such as 0xC3 would pass the
        // test for control characters below.
        auto byte = static_cast<unsigned char>(character);
        switch (character) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(digits[byte >> 4]);
                out.push_back(digits[byte & 0x0F]);
            } else {
                out.push_back(character);
            }
        }
    }
    out.push_back('"');
}

// One member value of state/packstat.json: [size, mtime], exactly two integers.
std::expected<PackStat, std::string> read_pack_stat(zopack::JsonValue& value) {
    auto array = value.read_array("a [size, mtime] pair");
    if (!array) {
        return std::unexpected(std::move(array.error()));
    }
    PackStat stat;
    for (int field = 0; field < 2; ++field) {
        auto element = array->next();
        if (!element) {
            return std::unexpected(std::move(element.error()));
        }
        // The array ended before its second number. Without this test the dereference below would
        // have no element to read.
        if (!*element) {
            return std::unexpected(array->error("invalid length " + std::to_string(array->count()) +
                                                ", expected a [size, mtime] pair"));
        }
        if (field == 0) {
            auto size = (*element)->read_u64();
            if (!size) {
                return std::unexpected(std::move(size.error()));
            }
            stat.size = *size;
        } else {
            auto mtime = (*element)->read_u128();
            if (!mtime) {
                return std::unexpected(std::move(mtime.error()));
            }
            stat.mtime = *mtime;
        }
    }
    // Both numbers are in, but the pair is accepted only once the array has been closed as well.
    if (auto closed = array->close(); !closed) {
        return std::unexpected(std::move(closed.error()));
    }
    return stat;
}

std::expected<PackStatMap, std::string> read_pack_stats(zopack::JsonValue& value) {
    auto object = value.read_object("a map");
    if (!object) {
        return std::unexpected(std::move(object.error()));
    }
    PackStatMap stats;
    while (true) {
        auto key = object->next_key();
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        // The end of the object; an empty object therefore gives an empty map, not an error.
        if (!*key) {
            return stats;
        }
        std::string name(**key);
        auto member = object->value();
        auto stat = read_pack_stat(member);
        if (!stat) {
            return std::unexpected(std::move(stat.error()));
        }
        // A repeated name replaces the earlier entry: {"a":[1,2],"a":[3,4]} leaves size 3 and time
        // 4 for "a".
        stats.insert_or_assign(std::move(name), *stat);
    }
}

} // namespace

std::expected<PackStatMap, std::string> read_packstat_map(std::string_view bytes) {
    return zopack::read_json_text(bytes, read_pack_stats);
}

// The suffix is appended as text because replace_extension would turn "base.v2" into "base.zop"
// instead of "base.v2.zop". The name must have been checked before: one that begins with a slash
// would replace the root in the join. The same holds for the three functions below.
std::filesystem::path pack_path(std::filesystem::path const& root, std::string_view name) {
    std::string file_name(name);
    file_name += ".zop";
    return root / "packs" / file_name;
}

std::filesystem::path part_path(std::filesystem::path const& root, std::string_view name) {
    std::string file_name(name);
    file_name += ".part";
    return root / "packs" / file_name;
}

std::filesystem::path own_path(std::filesystem::path const& root, std::string_view name) {
    std::string file_name(name);
    file_name += ".own";
    return root / "packs" / file_name;
}

std::filesystem::path shard_index_path(std::filesystem::path const& root, std::string_view id) {
    std::string file_name(id);
    file_name += ".json.gz";
    return root / "state/index" / file_name;
}

std::expected<void, IoError> write_atomic(std::filesystem::path const& target,
                                          std::span<std::uint8_t const> bytes, TemporaryName naming,
                                          FolderFlush folder_flush) {
    auto parent = target.parent_path();
    // A bare file name has no parent path, so there is no folder to create.
    if (!parent.empty()) {
        if (auto made = create_folders_durably(parent); !made) {
            return std::unexpected(std::move(made.error()));
        }
    }
    auto temporary = target;
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (naming == TemporaryName::Unique) {
        static std::atomic<std::uint64_t> count{0};
        // replace_extension swaps the last suffix: with process 412 and count 7, packstat.json is
        // written as packstat.412.7.tmp. The process number keeps processes apart, the counter
        // keeps threads and repeated calls apart.
        temporary.replace_extension(std::to_string(::getpid()) + "." +
                                    std::to_string(count.fetch_add(1)) + ".tmp");
        // If the name exists after all, the open fails instead of emptying a file that belongs to
        // another writer.
        flags |= O_EXCL;
    } else {
        // A fixed name is reused, and O_TRUNC clears what an interrupted write left in it. Targets
        // that differ only in their last suffix share it, so such writes must not overlap.
        temporary.replace_extension("tmp");
    }
    // A unique name is nobody else's: it goes again on every failure, so none piles up.
    auto fail = [&](IoError error) -> std::expected<void, IoError> {
        // The error was built from errno before this call, so the unlink cannot change what is
        // reported.
        if (naming == TemporaryName::Unique) {
            (void)::unlink(temporary.c_str());
        }
        return std::unexpected(std::move(error));
    };

    FileDescriptor file(::open(temporary.c_str(), flags, 0644));
    // Returns directly, not through fail: nothing was created, and under O_EXCL a file of that
    // name would be someone else's.
    if (!file.valid()) {
        return std::unexpected(IoError::from_errno(errno));
    }
    std::string_view const text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    if (auto written = write_all(file.get(), text); !written) {
        return fail(std::move(written.error()));
    }
    // The contents must reach the disk before the rename; otherwise a power cut could leave the
    // target's name on an empty or partial file.
    if (::fsync(file.get()) != 0) {
        return fail(IoError::from_errno(errno));
    }
    // Closing can still report a write error, so it has to succeed before the old file is given
    // up.
    if (auto closed = file.close(); !closed) {
        return fail(std::move(closed.error()));
    }
    // Replaces the target in one step. Up to here, every failure leaves the old file untouched.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return fail(IoError::from_errno(errno));
    }
    // The new file is in place for every reader, but its name may not survive a power cut until
    // the folder is flushed.
    if (folder_flush == FolderFlush::No) {
        return {};
    }
    // Without this the rename may be lost to a power cut while later writes (which rely on it)
    // are kept.
    return flush_folder(parent);
}

std::expected<void, IoError> create_folders_durably(std::filesystem::path const& folder) {
    // The missing folders, from the outermost in.
    std::vector<std::filesystem::path> missing;
    // Walks outwards to the nearest existing folder. If only /g exists, /g/state/index collects
    // /g/state/index and then /g/state. A relative path ends the loop when its parent becomes
    // empty.
    for (auto path = folder; !path.empty(); path = path.parent_path()) {
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            break;
        }
        missing.push_back(path);
        // The root folder is its own parent, so without this stop the loop would never end.
        if (path == path.parent_path()) {
            break;
        }
    }
    // The usual case: the folder exists, and no flush is spent on it.
    if (missing.empty()) {
        return {};
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return std::unexpected(IoError::from_errno(error.value()));
    }
    // A new folder's name is stored in its parent, so the parent is what gets flushed. Going
    // backwards handles the outermost first: /g for "state", then /g/state for "index".
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
        if (auto flushed = flush_folder(made->parent_path()); !flushed) {
            return std::unexpected(std::move(flushed.error()));
        }
    }
    return {};
}

std::expected<void, IoError> write_atomic(std::filesystem::path const& target,
                                          std::string_view text, TemporaryName naming,
                                          FolderFlush folder_flush) {
    return write_atomic(target,
                        std::span(reinterpret_cast<std::uint8_t const*>(text.data()), text.size()),
                        naming, folder_flush);
}

std::expected<std::vector<std::uint8_t>, IoError>
read_whole_file(std::filesystem::path const& path) {
    auto opened = open_regular_for_reading(path.c_str());
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    FileDescriptor file = std::move(*opened);
    // Sized once from the file's length, with one byte to spare so that the read that finds the
    // end needs no room of its own; only a file that grows while it is read grows the buffer.
    std::size_t expected = 0;
    struct stat status {};
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        expected = static_cast<std::size_t>(status.st_size);
    }
    // For a file of 100 bytes the buffer has 101: the first read can bring all 100, and the next
    // has one byte of room and returns 0, the end.
    std::vector<std::uint8_t> bytes(expected + 1);
    std::size_t filled = 0;
    while (true) {
        // Keeps room for at least one byte, since a read of zero bytes would return 0 and look
        // like the end of the file. The buffer doubles, or grows by 65536 if that is more.
        if (filled == bytes.size()) {
            bytes.resize(bytes.size() + std::max<std::size_t>(bytes.size(), 65536));
        }
        auto count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by asking
            // again.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    // Cuts off the spare room, so the size is the number of bytes read, even if the file shrank
    // meanwhile.
    bytes.resize(filled);
    return bytes;
}

std::expected<bool, IoError> write_atomic_if_changed(std::filesystem::path const& target,
                                                     std::string_view text) {
    // A target that is missing or cannot be read counts as changed and is written. False means the
    // file already held exactly this text.
    if (auto current = read_whole_file(target);
        current &&
        std::string_view(reinterpret_cast<char const*>(current->data()), current->size()) == text) {
        return false;
    }
    if (auto written = write_atomic(target, text); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return true;
}

std::expected<std::string, IoError> sha256_file(std::filesystem::path const& path) {
    auto opened = open_regular_for_reading(path.c_str());
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    FileDescriptor file = std::move(*opened);
    Sha256 digest;
    // Must come before the first update, which hands the context to OpenSSL without a test of its
    // own.
    if (!digest.valid()) {
        return std::unexpected(IoError::from_errno(ENOMEM));
    }
    std::vector<std::uint8_t> buffer(hash_block_size);
    while (true) {
        auto count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(IoError::from_errno(errno));
        }
        if (count == 0) {
            break;
        }
        digest.update(std::span(buffer.data(), static_cast<std::size_t>(count)));
    }
    return digest.finish_hex();
}

std::optional<unsigned __int128> file_mtime_ns(std::filesystem::path const& path) {
    struct stat status {};
    // stat follows symbolic links, so the time is that of the file a link points to. No result
    // means either a failed call or a time before 1970.
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return mtime_of(status);
}

// A pack "base" of 1024 bytes gives {"base":[1024,1700000000000000005]}, and an empty map gives
// {}. The time goes through uint128_to_string because std::to_string has no 128-bit form.
std::string packstat_json(PackStatMap const& stats) {
    std::string text = "{";
    bool first = true;
    for (auto const& [name, stat] : stats) {
        if (!first) {
            text.push_back(',');
        }
        first = false;
        append_json_string(text, name);
        text += ":[";
        text += std::to_string(stat.size);
        text.push_back(',');
        text += zopack::uint128_to_string(stat.mtime);
        text.push_back(']');
    }
    text.push_back('}');
    return text;
}

// Every failure, from a missing file to bad JSON, gives an empty map. quick_check_packs then finds
// no record for any pack and flags them all false, so a damaged file costs work but does not vouch
// for a pack.
PackStatMap load_packstat(std::filesystem::path const& root) {
    auto bytes = read_whole_file(root / "state/packstat.json");
    if (!bytes) {
        return {};
    }
    auto stats = read_packstat_map(
        std::string_view(reinterpret_cast<char const*>(bytes->data()), bytes->size()));
    if (!stats) {
        return {};
    }
    return std::move(*stats);
}

void save_packstat(std::filesystem::path const& root, PackStatMap const& stats) {
    // The members have no fixed order, so the file is compared as a map: a save that changes
    // nothing writes nothing and flushes nothing.
    if (auto bytes = read_whole_file(root / "state/packstat.json")) {
        auto saved = read_packstat_map(
            std::string_view(reinterpret_cast<char const*>(bytes->data()), bytes->size()));
        // A saved file that does not parse is treated like a changed one and gets overwritten.
        if (saved && *saved == stats) {
            return;
        }
    }
    // Best effort: a lost save costs only a later re-hash of the packs.
    (void)write_atomic(root / "state/packstat.json", packstat_json(stats));
}

// Keeps the order of the names, and an empty list becomes []. The comparison is by text, so the
// same names in another order count as a change and are written.
void write_groups_json(std::filesystem::path const& root, std::vector<std::string> const& names) {
    std::string text = "[";
    for (std::size_t position = 0; position < names.size(); ++position) {
        if (position != 0) {
            text.push_back(',');
        }
        append_json_string(text, names[position]);
    }
    text.push_back(']');
    (void)write_atomic_if_changed(root / "state/groups.json", text);
}

std::vector<bool> quick_check_packs(std::filesystem::path const& root,
                                    std::vector<std::string> const& names,
                                    std::map<std::string, PackInfo> const& packs,
                                    PackStatMap const& stats) {
    std::vector<bool> flags;
    flags.reserve(names.size());
    // The facts are fetched for all names in one call and matched by position, so `names` must
    // keep its order throughout.
    auto const all_facts = PackFolder(root).facts_of_all(names);
    for (std::size_t position = 0; position < names.size(); ++position) {
        auto const& name = names[position];
        auto info = packs.find(name);
        auto recorded = stats.find(name);
        bool present = false;
        // A pack needs both a manifest entry and a recorded state; a name without either is
        // flagged false, not reported as an error.
        if (info != packs.end() && recorded != stats.end()) {
            auto const& facts = all_facts[position];
            // The disk must agree with the record in size and time, and with the manifest in size.
            // If a new manifest lists 1200 bytes for a pack recorded at 1000, the untouched file
            // is flagged false. No contents are read, so a changed pack of equal size under an
            // unchanged manifest size is noticed only by its time.
            present = facts && facts->mtime_ns && facts->size == recorded->second.size &&
                      *facts->mtime_ns == recorded->second.mtime &&
                      facts->size == info->second.size;
        }
        // One flag is pushed for each name, found or not, so the result lines up with `names`.
        flags.push_back(present);
    }
    return flags;
}

} // namespace zarvo
