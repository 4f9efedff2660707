/*
 * Turns gzip-compressed JSON shards, each an array of 11-element entries, into file entries.
 * read_shard inflates the bytes under a size cap, compares the digest of the text with the shard's
 * id, and only then parses, handing entries one by one to a FileEntrySink. parse_shard does the
 * same with a sink that collects them, and read_file_entries parses plain JSON text without the
 * gzip and digest steps. Entries reach a sink as views that do not own their text, so a sink that
 * keeps them has to copy. Errors travel as strings, and the shard functions put the shard's id in
 * front.
 */
#include "zopack/shard.hpp"

#include "zopack/hex.hpp"

#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace zopack {

namespace {

// Takes the next element of the array and gives it to `read`. A false result means that `failure`
// holds the reason, which lets the caller chain the fields with && and look at a single error at
// the end.
template <class Read>
bool read_field(JsonArray& array, std::expected<void, std::string>& failure, Read&& read) {
    auto element = array.next();
    if (!element) {
        failure = std::unexpected(std::move(element.error()));
        return false;
    }
    // There are two layers here: the outer one fails on an error in the JSON, while an empty inner
    // one means that the array ended too early.
    if (!*element) {
        failure =
            std::unexpected(array.error("invalid length " + std::to_string(array.count()) +
                                        ", expected tuple struct FileEntry with 11 elements"));
        return false;
    }
    if (auto result = read(**element); !result) {
        failure = std::unexpected(std::move(result.error()));
        return false;
    }
    return true;
}

// Ends the zlib stream on every way out of inflate_gzip. `open` is set only after inflateInit2
// succeeds, so a stream that never started is not ended.
struct InflateStream {
    z_stream stream{};
    bool open = false;
    ~InflateStream() {
        if (open) {
            inflateEnd(&stream);
        }
    }
};

// Inflates gzip (one or more members), at most `cap` bytes of text. The text comes with room for
// the JSON reader's padding after it.
enum class InflateError { none, too_large, gzip };

// The first size to inflate into: the size that the last member's trailer records (exact for the
// usual single member), bounded by deflate's greatest ratio (about 1032 to 1) so that a lying
// trailer cannot make a small input claim much memory, and by the cap.
std::size_t first_text_size(std::span<std::uint8_t const> bytes, std::size_t cap) {
    // A gzip member has a 10-byte header and an 8-byte trailer, so input under 18 bytes has no
    // trailer to read and eight times its size serves as the guess.
    std::size_t recorded = bytes.size() * 8;
    if (bytes.size() >= 18) {
        auto const* trailer = bytes.data() + bytes.size() - 4;
        // The size is stored with its lowest byte first: the bytes 0, 0, 1, 0 mean 65536.
        recorded = static_cast<std::size_t>(trailer[0]) |
                   (static_cast<std::size_t>(trailer[1]) << 8) |
                   (static_cast<std::size_t>(trailer[2]) << 16) |
                   (static_cast<std::size_t>(trailer[3]) << 24);
    }
    std::size_t const most = bytes.size() * 1032 + 1024;
    // With 1000 bytes of input and a trailer that claims 4 GB, `most` is 1033024, so the first
    // buffer is about 1 MB. std::clamp needs its bounds in order, so `cap` has to be at least
    // 4095.
    return std::clamp<std::size_t>(std::min(recorded, most), 4096, cap + 1);
}

// The outer loop enlarges the buffer and the inner one inflates until `target` is reached or the
// input ends; `produced` and `remaining` carry the position from one round to the next. `message`
// is set for the gzip outcome alone. After an error, `text` may hold part of the output.
InflateError inflate_gzip(std::span<std::uint8_t const> bytes, std::size_t cap, std::string& text,
                          std::string& message) {
    InflateStream inflater;
    // 15 is the largest window, 32 KB, and adding 16 makes zlib accept the gzip format alone, not
    // its own zlib header.
    if (inflateInit2(&inflater.stream, 15 + 16) != Z_OK) {
        message = "cannot start the gzip reader";
        return InflateError::gzip;
    }
    inflater.open = true;
    z_stream& stream = inflater.stream;
    // zlib declares next_in without const unless told otherwise, but inflate only reads from it.
    stream.next_in = const_cast<Bytef*>(bytes.data());
    std::size_t remaining = bytes.size();
    std::size_t produced = 0;
    std::size_t target = first_text_size(bytes, cap);
    InflateError outcome = InflateError::none;
    bool done = false;
    // zlib counts its buffers in uInt, usually 32 bits wide, so larger ones are handed over in
    // steps of at most 1 GiB.
    constexpr std::size_t max_step = std::size_t{1} << 30;
    while (true) {
        // Inflates straight into the string's storage: no zero fill of room that the text then
        // overwrites. The padding after `target` stays untouched.
        text.resize_and_overwrite(target + json_padding, [&](char* data, std::size_t) {
            while (produced < target) {
                std::size_t const room = std::min(target - produced, max_step);
                auto const in_step = static_cast<uInt>(std::min(remaining, max_step));
                // Set again at each step, because enlarging the string may have moved its storage.
                // next_in needs no such care: the input stays in place and inflate advances the
                // pointer itself.
                stream.next_out = reinterpret_cast<Bytef*>(data + produced);
                stream.avail_out = static_cast<uInt>(room);
                stream.avail_in = in_step;
                int const result = inflate(&stream, Z_NO_FLUSH);
                produced += room - stream.avail_out;
                remaining -= in_step - stream.avail_in;
                if (result == Z_STREAM_END) {
                    // The end of a member is the end of the text only when no input is left.
                    // Otherwise the rest has to be another member, and bytes that are not gzip
                    // fail on its header.
                    if (remaining == 0) {
                        done = true;
                        break;
                    }
                    // Another gzip member follows.
                    if (inflateReset(&stream) != Z_OK) {
                        message = "cannot restart the gzip reader";
                        outcome = InflateError::gzip;
                        done = true;
                        break;
                    }
                    continue;
                }
                // Z_BUF_ERROR means that no progress was possible. With room left and no input,
                // the stream was cut short; in other cases it is not fatal, and the loop goes on
                // or the buffer grows.
                if (result == Z_BUF_ERROR && remaining == 0 && stream.avail_out != 0) {
                    message = "unexpected end of file";
                    outcome = InflateError::gzip;
                    done = true;
                    break;
                }
                if (result != Z_OK && result != Z_BUF_ERROR) {
                    message = stream.msg != nullptr ? stream.msg : "corrupt gzip stream";
                    outcome = InflateError::gzip;
                    done = true;
                    break;
                }
            }
            // This becomes the string's length, so the padding stays outside the text as spare
            // capacity. The next round relies on it too: resize_and_overwrite keeps the characters
            // up to the current length when it grows.
            return produced;
        });
        if (outcome != InflateError::none) {
            return outcome;
        }
        // One byte beyond the cap is inflated, so that a text of exactly the cap still passes.
        if (produced > cap) {
            return InflateError::too_large;
        }
        if (done) {
            return InflateError::none;
        }
        // Reached only with the buffer full and `produced` within the cap, so the new target is
        // always larger and the loop ends. With a cap of 10000 and a first size of 4096, the
        // targets are 4096, 8192 and 10001.
        target = std::min(cap + 1, target * 2);
    }
}

// Hashes the whole text but encodes only the first 16 of the 32 digest bytes, so an id has 32 hex
// digits.
std::string digest_prefix(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    // A shard is named by the first 128 bits of its digest.
    return lower_hex(std::span<std::uint8_t const>(digest, 16));
}

// The shortest text of one entry and its separator: ["","",0,0,"","","","",0,0,""],
constexpr std::size_t shortest_entry_size = 32;

// Fields are known by position alone, so the order of the reads below is the file format. The
// views in the result are valid only as long as the text they point into.
std::expected<FileEntryView, std::string> read_file_entry_view(JsonValue& value) {
    auto array = value.read_array("tuple struct FileEntry");
    if (!array) {
        return std::unexpected(std::move(array.error()));
    }
    FileEntryView entry;
    std::expected<void, std::string> failure;
    // `text` and `number` each build a reader that writes into one field of `entry` by reference,
    // so that read_field can treat both kinds alike.
    auto text = [](std::string_view& field) {
        return [&field](JsonValue& element) -> std::expected<void, std::string> {
            auto read = element.read_text_view();
            if (!read) {
                return std::unexpected(std::move(read.error()));
            }
            field = *read;
            return {};
        };
    };
    auto number = [](std::uint64_t& field) {
        return [&field](JsonValue& element) -> std::expected<void, std::string> {
            auto read = element.read_u64();
            if (!read) {
                return std::unexpected(std::move(read.error()));
            }
            field = *read;
            return {};
        };
    };
    // && evaluates from left to right and stops at the first failure, so elements are taken in
    // order and `failure` keeps the first error.
    bool const complete = read_field(*array, failure, text(entry.path)) &&
                          read_field(*array, failure, text(entry.pack)) &&
                          read_field(*array, failure, number(entry.offset)) &&
                          read_field(*array, failure, number(entry.size)) &&
                          read_field(*array, failure, text(entry.hash)) &&
                          read_field(*array, failure, text(entry.kind)) &&
                          read_field(*array, failure, text(entry.version)) &&
                          read_field(*array, failure, text(entry.fallback_pack)) &&
                          read_field(*array, failure, number(entry.fallback_offset)) &&
                          read_field(*array, failure, number(entry.fallback_size)) &&
                          read_field(*array, failure, text(entry.fallback_hash));
    if (!complete) {
        return std::unexpected(std::move(failure.error()));
    }
    if (auto end = array->close(); !end) {
        return std::unexpected(std::move(end.error()));
    }
    return entry;
}

// The values are given by position, and neighbours often share a type (path and pack, offset and
// size), so a swapped pair would still compile.
FileEntry owned_entry(FileEntryView const& view) {
    return FileEntry{std::string(view.path),
                     std::string(view.pack),
                     view.offset,
                     view.size,
                     std::string(view.hash),
                     std::string(view.kind),
                     std::string(view.version),
                     std::string(view.fallback_pack),
                     view.fallback_offset,
                     view.fallback_size,
                     std::string(view.fallback_hash)};
}

// Entries go to the sink as they are read, so after an error the sink may already hold those that
// came before it.
std::expected<void, std::string> read_entries(JsonDocument& document, FileEntrySink& sink) {
    auto root = document.root();
    if (!root) {
        return std::unexpected(std::move(root.error()));
    }
    auto array = root->read_array("a sequence");
    if (!array) {
        return std::unexpected(std::move(array.error()));
    }
    while (true) {
        auto element = array->next();
        if (!element) {
            return std::unexpected(std::move(element.error()));
        }
        if (!*element) {
            break;
        }
        auto entry = read_file_entry_view(**element);
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        sink.add(*entry);
        if (array->count() == 1) {
            // The first entry's length tells about how many follow: a little more than the
            // estimate, but never more than the shortest possible entries allow.
            std::size_t const first = std::max<std::size_t>(document.position(), 1);
            // If the first entry ends at byte 200 of 100000, this gives 500 + 62 + 16 = 578
            // entries. The lower bound of 1 on `first` rules out a division by zero.
            std::size_t const estimate = document.size() / first + document.size() / first / 8 + 16;
            // A sink gets this call once, after its first entry, and not at all for an empty
            // array. It is an estimate, so a sink must cope with more or fewer entries.
            sink.expect(std::min(estimate, document.size() / shortest_entry_size + 1));
        }
    }
    // Reaching the end of the array is not yet success: the document's own final check decides the
    // result.
    return document.finish();
}

// Keeps every entry as an owned FileEntry.
class EntryList final : public FileEntrySink {
public:
    // Reserves capacity only; if more entries come than expected, the vector grows as usual.
    void expect(std::size_t count) override { entries.reserve(count); }
    void add(FileEntryView const& entry) override { entries.push_back(owned_entry(entry)); }

    std::vector<FileEntry> entries;
};

// Inflates a shard and checks its name: the text, or the "shard {id}: ..." error.
std::expected<std::string, std::string> shard_text(std::string_view id,
                                                   std::span<std::uint8_t const> bytes) {
    std::string text;
    std::string message;
    switch (inflate_gzip(bytes, max_shard_text_size, text, message)) {
    case InflateError::none:
        break;
    case InflateError::too_large:
        return std::unexpected("shard " + std::string(id) + ": too large");
    case InflateError::gzip:
        return std::unexpected("shard " + std::string(id) + ": " + message);
    }
    // The digest covers the inflated text, not the gzip bytes, so the same text compressed in
    // another way keeps its id.
    if (digest_prefix(text) != id) {
        return std::unexpected("shard " + std::string(id) + ": hash mismatch");
    }
    return text;
}

} // namespace

// Returns owned strings, so the entry stays valid after the JSON text is gone.
std::expected<FileEntry, std::string> read_file_entry(JsonValue& value) {
    auto entry = read_file_entry_view(value);
    if (!entry) {
        return std::unexpected(std::move(entry.error()));
    }
    return owned_entry(*entry);
}

// Makes no digest check, and its errors carry no shard id.
std::expected<std::vector<FileEntry>, std::string> read_file_entries(std::string_view text) {
    JsonDocument document(text);
    EntryList list;
    if (auto read = read_entries(document, list); !read) {
        return std::unexpected(std::move(read.error()));
    }
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // vector would be copied.
    return std::move(list.entries);
}

// The size and digest checks come before parsing, so when one of them fails the sink has received
// nothing. A JSON error can come after some entries were delivered, and the caller then has to
// discard them.
std::expected<void, std::string>
read_shard(std::string_view id, std::span<std::uint8_t const> bytes, FileEntrySink& sink) {
    auto text = shard_text(id, bytes);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    // Moved, not copied: inflate_gzip left room for the reader's padding in the string's spare
    // capacity, which a copy need not keep.
    JsonDocument document(std::move(*text));
    if (auto read = read_entries(document, sink); !read) {
        // Parse errors get the shard's id here, while those from shard_text already have it and
        // pass through unchanged.
        return std::unexpected("shard " + std::string(id) + ": " + read.error());
    }
    return {};
}

// Gives all entries or an error: a partly filled list is dropped with the local sink.
std::expected<std::vector<FileEntry>, std::string>
parse_shard(std::string_view id, std::span<std::uint8_t const> bytes) {
    EntryList list;
    if (auto read = read_shard(id, bytes, list); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return std::move(list.entries);
}

} // namespace zopack
