/*
 * Builds complete signed content releases on disk for tests, from files given as bytes or as a
 * size and a seed. ContentBuilder gathers files, pack groups and overrides through chained calls,
 * and build() turns them into packs, gzipped shards, a manifest with its signature and a
 * latest.json. Its steps depend on each other: offsets are fixed before packs are filled in
 * parallel, file hashes must exist before shards are written, and the manifest needs the hashes of
 * packs and the ids of shards. The Release it returns is what the install and seed folder
 * functions copy from, so its folder must still exist when they run. Signing runs the minisign
 * command with keys from the test keys folder.
 */
#include "support/content_builder.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>
#include <zopack/hex.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawnp so that
// the child inherits the environment, PATH included.
extern char** environ;

namespace zarvo::testing {

namespace fs = std::filesystem;

namespace {

// Mixes a 64-bit number so that neighbouring inputs give unrelated outputs. Unsigned
// multiplication wraps by definition, so a given input has the same result everywhere.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Appends repeatable bytes made in 8-byte words, each mixed from base plus its offset. For size 20
// the words at 0 and 8 are copied whole and 4 bytes are taken from the word at 16, so a shorter
// run is a prefix of a longer one with the same seed.
void append_generated(std::string& out, std::uint64_t size, std::uint64_t seed) {
    auto const start = out.size();
    out.resize(start + size);
    auto* data = out.data() + start;
    // Without mixing the seed first, seed 8 would give the bytes of seed 0 shifted by one word,
    // and files with close seeds would share content.
    std::uint64_t const base = splitmix64(seed);
    std::uint64_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t const word = splitmix64(base + i);
        std::memcpy(data + i, &word, 8);
    }
    if (i < size) {
        std::uint64_t const word = splitmix64(base + i);
        std::memcpy(data + i, &word, size - i);
    }
}

// JSON string text of `text` (escapes only what JSON requires).
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative,
        // pass the test for control characters and be escaped.
        auto const byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            static constexpr char digits[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// Writes an entry as a JSON array of eleven values without names, so their order is the format and
// must match what the reader expects. An entry without a fallback still writes its four fallback
// values, which keeps the length the same.
void append_entry(std::string& out, zopack::FileEntry const& entry) {
    out.push_back('[');
    append_json_string(out, entry.path);
    out.push_back(',');
    append_json_string(out, entry.pack);
    out += "," + std::to_string(entry.offset) + "," + std::to_string(entry.size) + ",";
    append_json_string(out, entry.hash);
    out.push_back(',');
    append_json_string(out, entry.kind);
    out.push_back(',');
    append_json_string(out, entry.version);
    out.push_back(',');
    append_json_string(out, entry.fallback_pack);
    out += "," + std::to_string(entry.fallback_offset) + "," + std::to_string(entry.fallback_size) +
           ",";
    append_json_string(out, entry.fallback_hash);
    out.push_back(']');
}

// The path is fixed at compile time. The folder has to hold dev.key and other.key for signing, and
// a .pub file for each name given to test_public_key_text.
fs::path keys_folder() {
    return fs::path(ZARVO_TEST_KEYS_DIR);
}

// Runs a program with `arguments` (no shell), its output dropped; the exit status.
int run_program(std::vector<std::string> const& arguments) {
    std::vector<char*> argv;
    for (auto const& argument : arguments) {
        // The pointers refer to the caller's strings, which must stay unchanged until the spawn
        // call has returned. The cast is needed because the call takes non-const pointers, though
        // it does not write through them.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // The argument list has no count; the null pointer marks its end.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as standard input, a program that asks for something there gets end of file
    // at once instead of making the test wait.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself rather than setting errno, so the returned
    // value is what strerror needs.
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(spawned));
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    // A child killed by a signal has no exit status and gives -1, which a caller testing for
    // nonzero treats as a failure too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Signs the file `data_path` into `signature_path` with the `minisign` command.
void sign_file(fs::path const& data_path, fs::path const& signature_path, SignatureKind kind,
               std::string_view trusted_comment) {
    // The other kinds, legacy and changed comment included, sign with dev.key, so they differ from
    // a normal signature in one respect only.
    std::string const key = kind == SignatureKind::other_key ? "other.key" : "dev.key";
    std::vector<std::string> arguments = {"minisign", "-S",
                                          "-s",       (keys_folder() / key).string(),
                                          "-m",       data_path.string(),
                                          "-x",       signature_path.string(),
                                          "-t",       std::string(trusted_comment)};
    if (kind == SignatureKind::legacy) {
        arguments.push_back("-l");
    }
    if (int const status = run_program(arguments); status != 0) {
        throw std::runtime_error("minisign failed with status " + std::to_string(status));
    }
    // The comment is changed after signing. The signature over the data still matches, while the
    // second one, which also covers the trusted comment, no longer does.
    if (kind == SignatureKind::changed_trusted_comment) {
        std::string text = read_file(signature_path);
        // The leading newline matters: the file's first line starts with "untrusted comment: ",
        // which contains the same words and would otherwise be found first.
        std::string_view const marker = "\ntrusted comment: ";
        auto const at = text.find(marker);
        if (at == std::string::npos || at + marker.size() >= text.size()) {
            throw std::runtime_error("minisign wrote no trusted comment");
        }
        char& first = text[at + marker.size()];
        // Whatever the first character is, it changes and the length stays the same: "test"
        // becomes "xest", and a leading x becomes y.
        first = first == 'x' ? 'y' : 'x';
        write_file(signature_path, text);
    }
}

fs::path unique_temp_folder(std::string_view prefix) {
    // The process id keeps test programs running side by side apart, and the counter keeps calls
    // within one process apart, also from several threads.
    static std::atomic<unsigned> counter{0};
    auto path = fs::temp_directory_path() /
                (std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
    return path;
}

// Runs `work(i)` for i in [0, count) on all cores; the first exception is rethrown.
template <class Work> void parallel_for(std::size_t count, Work const& work) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    // hardware_concurrency may answer 0 when the number is unknown, so at least one thread is
    // started; 16 is the upper bound.
    auto const threads = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            while (true) {
                // Each index is handed out once, to whichever thread asks next, so long and short
                // pieces of work even out.
                auto const i = next.fetch_add(1);
                if (i >= count) {
                    return;
                }
                try {
                    work(i);
                } catch (...) {
                    std::lock_guard lock(failure_mutex);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                    // Moving the counter to the end stops the other threads from taking new work.
                    // Pieces already running still finish, and an exception from one of them is
                    // dropped because the first is kept.
                    next = count;
                    return;
                }
            }
        });
    }
    // Destroying a jthread joins it, so after this line no worker is left and failure can be read
    // without the lock.
    pool.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    return zopack::lower_hex(digest);
}

std::string gzip_bytes(std::string_view text) {
    z_stream stream{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The buffer is sized for the worst case up front, so one deflate call with Z_FINISH can
    // complete the stream and a result other than Z_STREAM_END is a failure.
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int const result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(fs::path const& path, std::string_view bytes) {
    // A bare file name has an empty parent path, for which there is no folder to create. Otherwise
    // missing folders are made here, which lets write_current_bin write into a state folder that
    // does not exist yet.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Gives the same bytes that build() puts in a pack for add_generated_file with this size and seed.
// Tests can compute the expected content this way, as Release::plain leaves generated files out.
std::string generated_bytes(std::uint64_t size, std::uint64_t seed) {
    std::string out;
    append_generated(out, size, seed);
    return out;
}

// The command works on files, so the data goes through a temporary folder of its own and the
// signature text is read back from there.
std::string minisign_sign(std::string_view data, SignatureKind kind,
                          std::string_view trusted_comment) {
    auto const folder = unique_temp_folder("zarvo-minisign-");
    write_file(folder / "data", data);
    sign_file(folder / "data", folder / "data.sig", kind, trusted_comment);
    std::string signature = read_file(folder / "data.sig");
    fs::remove_all(folder);
    return signature;
}

std::string test_public_key_text(std::string_view name) {
    std::string const file = read_file(keys_folder() / (std::string(name) + ".pub"));
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero, hence the extra byte. A 4-byte file needs 9 bytes, gives length 8, and
    // keeps 6 characters once its two padding signs are removed.
    std::string out(4 * ((file.size() + 2) / 3) + 1, '\0');
    int const length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<unsigned char const*>(file.data()),
                                       static_cast<int>(file.size()));
    out.resize(static_cast<std::size_t>(length));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    return out;
}

fs::path Release::pack_file(std::string_view name) const {
    return root / "packs" / (std::string(name) + ".zop");
}

fs::path Release::shard_file(std::string_view id) const {
    return root / "index" / (std::string(id) + ".json.gz");
}

ContentBuilder::ContentBuilder() = default;

ContentBuilder& ContentBuilder::add(File file) {
    // Makes the pack known with an empty group, but leaves a group set earlier as it is, so files
    // and groups can be added in either order. build() relies on the packs named by files being
    // registered here.
    pack_groups_.try_emplace(file.pack);
    if (!file.options.fallback_pack.empty()) {
        pack_groups_.try_emplace(file.options.fallback_pack);
    }
    files_.push_back(std::move(file));
    return *this;
}

ContentBuilder& ContentBuilder::add_file(std::string path, std::string bytes, std::string pack,
                                         FileOptions options) {
    File file;
    // The size is taken before the bytes are moved away.
    file.size = bytes.size();
    file.path = std::move(path);
    file.bytes = std::move(bytes);
    file.pack = std::move(pack);
    file.options = std::move(options);
    return add(std::move(file));
}

// Keeps just the size and the seed; the bytes are made when build() fills the pack, so the builder
// itself stays small even for large files.
ContentBuilder& ContentBuilder::add_generated_file(std::string path, std::uint64_t size,
                                                   std::uint64_t seed, std::string pack,
                                                   FileOptions options) {
    File file;
    file.path = std::move(path);
    file.size = size;
    file.seed = seed;
    file.pack = std::move(pack);
    file.options = std::move(options);
    return add(std::move(file));
}

ContentBuilder& ContentBuilder::add_folder(fs::path const& folder, std::string pack,
                                           FileOptions options) {
    std::vector<fs::path> found;
    for (auto const& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) {
            found.push_back(item.path());
        }
    }
    // Directory iteration has no fixed order. Sorting makes the order of the files, and with it
    // their offsets in the pack, the same on each run.
    std::sort(found.begin(), found.end());
    for (auto const& path : found) {
        // Paths are stored relative to the folder with forward slashes, whatever separator the
        // platform uses.
        add_file(fs::relative(path, folder).generic_string(), read_file(path), pack, options);
    }
    return *this;
}

// Allows a pack without files, which build() writes as an empty pack file. For a name already
// known, it replaces the group.
ContentBuilder& ContentBuilder::add_pack(std::string name, std::string group) {
    pack_groups_[std::move(name)] = std::move(group);
    return *this;
}

// Changes the size in the manifest only. The pack file, its hash and the total in latest.json keep
// the real size, so the manifest can be made to disagree with the pack.
ContentBuilder& ContentBuilder::set_listed_pack_size(std::string const& pack, std::uint64_t size) {
    listed_sizes_[pack] = size;
    return *this;
}

ContentBuilder& ContentBuilder::set_pack_group(std::string const& pack, std::string group) {
    pack_groups_[pack] = std::move(group);
    return *this;
}

ContentBuilder& ContentBuilder::set_shard_count(std::size_t count) {
    // build() divides by this number, so zero is raised to one.
    shard_count_ = std::max<std::size_t>(1, count);
    return *this;
}

ContentBuilder& ContentBuilder::set_manifest_form(ManifestForm form) {
    form_ = form;
    return *this;
}

ContentBuilder& ContentBuilder::set_signature(SignatureKind kind) {
    signature_ = kind;
    return *this;
}

ContentBuilder& ContentBuilder::set_trusted_comment(std::string comment) {
    trusted_comment_ = std::move(comment);
    return *this;
}

ContentBuilder& ContentBuilder::set_master_secret(zopack::MasterSecret secret) {
    secret_ = secret;
    return *this;
}

// The text replaces the generated manifest as it stands, valid JSON or not, and is signed like it.
// Packs and shards are still written from the files added.
ContentBuilder& ContentBuilder::set_manifest_text(std::string text) {
    manifest_text_ = std::move(text);
    return *this;
}

// A value left empty falls back to the builder's own field, so latest.json can be made to differ
// from the manifest in one or both.
ContentBuilder& ContentBuilder::set_latest(std::optional<std::uint64_t> seq,
                                           std::optional<std::string> build) {
    latest_seq_ = seq;
    latest_build_ = std::move(build);
    return *this;
}

// Does not change the builder, so one builder can write a release, be altered and write the next
// to another folder.
Release ContentBuilder::build(fs::path const& out) const {
    Release release;
    release.root = out;
    fs::create_directories(out / "packs");
    fs::create_directories(out / "index");

    // Pack index order is the byte order of the names, as the manifest's map keeps them.
    std::vector<std::string> pack_names;
    for (auto const& [name, group] : pack_groups_) {
        pack_names.push_back(name);
    }
    std::map<std::string, std::size_t> pack_index;
    for (std::size_t i = 0; i < pack_names.size(); ++i) {
        pack_index[pack_names[i]] = i;
    }

    // Layout: each file goes to the end of its pack, its copy to the end of the fallback pack.
    struct Piece {
        // The file is a position in files_. primary is true for the file's own place and false for
        // its copy in the fallback pack.
        std::size_t file;
        bool primary;
    };
    std::vector<std::vector<Piece>> pieces(pack_names.size());
    std::vector<std::uint64_t> pack_sizes(pack_names.size(), 0);
    std::vector<zopack::FileEntry> entries(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
        File const& file = files_[i];
        zopack::FileEntry& entry = entries[i];
        entry.path = file.path;
        entry.pack = file.pack;
        entry.size = file.size;
        entry.kind = file.options.kind;
        entry.version = file.options.version;
        auto const primary = pack_index.at(file.pack);
        // The offset is the size the pack has reached so far: files of 100 and 50 bytes added to
        // an empty pack get offsets 0 and 100, and the pack ends at 150.
        entry.offset = pack_sizes[primary];
        pack_sizes[primary] += file.size;
        pieces[primary].push_back({i, true});
        if (!file.options.fallback_pack.empty()) {
            auto const fallback = pack_index.at(file.options.fallback_pack);
            entry.fallback_pack = file.options.fallback_pack;
            entry.fallback_offset = pack_sizes[fallback];
            entry.fallback_size = file.size;
            pack_sizes[fallback] += file.size;
            pieces[fallback].push_back({i, false});
        }
    }

    // Packs: plain bytes assembled, each file hashed, then enciphered, hashed whole and written.
    release.packs.resize(pack_names.size());
    // No lock is needed: a worker writes its own element of release.packs, and an entry's hash is
    // set just by the worker that fills the file's primary pack.
    parallel_for(pack_names.size(), [&](std::size_t p) {
        std::string plain;
        plain.reserve(pack_sizes[p]);
        // Pieces are appended in the order in which the layout placed them, so the positions here
        // equal the offsets already stored in the entries.
        for (Piece const& piece : pieces[p]) {
            File const& file = files_[piece.file];
            auto const start = plain.size();
            if (file.seed) {
                append_generated(plain, file.size, *file.seed);
            } else {
                plain += file.bytes;
            }
            if (piece.primary) {
                // The file hash is taken from the plain bytes and cut to 32 hex digits, which is
                // 16 bytes. It has to be computed before the pack is enciphered in place below.
                entries[piece.file].hash =
                    sha256_hex(std::string_view(plain).substr(start, file.size)).substr(0, 32);
            }
        }
        auto const key = secret_ ? zopack::derive_pack_key_with(*secret_, pack_names[p])
                                 : zopack::derive_pack_key(pack_names[p]);
        zopack::apply_pack_keystream(
            key, 0,
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()));
        BuiltPack& built = release.packs[p];
        built.name = pack_names[p];
        built.size = plain.size();
        // By now the buffer holds the enciphered bytes, so this hash is that of the pack file as
        // written, unlike the hashes of the files in it.
        built.sha256 = sha256_hex(plain);
        built.group = pack_groups_.at(pack_names[p]);
        write_file(release.pack_file(built.name), plain);
    });
    // The copy has the same plain bytes, so it takes over the hash. This waits until the workers
    // are done, because another worker may have been the one to compute it.
    for (auto& entry : entries) {
        if (!entry.fallback_pack.empty()) {
            entry.fallback_hash = entry.hash;
        }
    }
    for (File const& file : files_) {
        // Only content given as bytes is kept for comparison; a path added twice keeps the later
        // content.
        if (!file.seed) {
            release.plain[file.path] = file.bytes;
        }
    }

    // Shards: entries in path order (stable), cut into even runs.
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto const& a, auto const& b) { return a.path < b.path; });
    std::size_t const shard_count = shard_count_;
    release.shards.resize(shard_count);
    parallel_for(shard_count, [&](std::size_t s) {
        // Multiplying before dividing spreads the remainder: 10 entries in 3 shards are cut at 0,
        // 3, 6 and 10. With more shards than entries some runs are empty and their text is "[]".
        std::size_t const begin = entries.size() * s / shard_count;
        std::size_t const end = entries.size() * (s + 1) / shard_count;
        BuiltShard& shard = release.shards[s];
        shard.text.reserve((end - begin) * 160 + 2);
        shard.text.push_back('[');
        for (std::size_t i = begin; i < end; ++i) {
            if (i != begin) {
                shard.text.push_back(',');
            }
            append_entry(shard.text, entries[i]);
        }
        shard.text.push_back(']');
        // The id comes from the JSON text, not from the gzipped bytes, so it does not depend on
        // how the text was compressed.
        shard.id = sha256_hex(shard.text).substr(0, 32);
        shard.entries = static_cast<std::uint32_t>(end - begin);
        shard.gzip = gzip_bytes(shard.text);
        write_file(release.shard_file(shard.id), shard.gzip);
    });
    release.entries = std::move(entries);

    // The manifest, in field order.
    std::string manifest_text;
    if (manifest_text_) {
        manifest_text = *manifest_text_;
    } else {
        // ordered_json keeps keys in the order they are added, where the plain json type would
        // sort them; the order of the fields decides the bytes that get signed.
        nlohmann::ordered_json packs = nlohmann::ordered_json::object();
        for (auto const& pack : release.packs) {
            auto listed = listed_sizes_.find(pack.name);
            auto size = listed == listed_sizes_.end() ? pack.size : listed->second;
            packs[pack.name] = nlohmann::ordered_json::array({size, pack.sha256, pack.group});
        }
        nlohmann::ordered_json shards = nlohmann::ordered_json::array();
        for (auto const& shard : release.shards) {
            shards.push_back(nlohmann::ordered_json::array({shard.id, shard.entries}));
        }
        nlohmann::ordered_json dirs = nlohmann::ordered_json::object();
        for (auto const& [prefix, version] : fields_.dirs) {
            dirs[prefix] = version;
        }
        nlohmann::ordered_json maps = nlohmann::ordered_json::object();
        for (auto const& [map, groups] : fields_.maps) {
            maps[map] = groups;
        }
        // Values and keys are paired by position, so a field added to one list needs its partner
        // at the same place in the other. In the array form the names are not written and position
        // alone identifies a field.
        nlohmann::ordered_json const values[] = {
            fields_.format, fields_.seq,        fields_.build, fields_.created,
            fields_.live,   fields_.asset_base, dirs,          packs,
            shards,         fields_.groups,     maps};
        static constexpr char const* keys[] = {"format", "seq",        "build", "created",
                                               "live",   "asset_base", "dirs",  "packs",
                                               "shards", "groups",     "maps"};
        nlohmann::ordered_json manifest = form_ == ManifestForm::object
                                              ? nlohmann::ordered_json::object()
                                              : nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < std::size(keys); ++i) {
            if (form_ == ManifestForm::object) {
                manifest[keys[i]] = values[i];
            } else {
                manifest.push_back(values[i]);
            }
        }
        manifest_text = manifest.dump();
    }
    release.manifest_bytes = manifest_text;
    write_file(out / "manifest.json", manifest_text);
    // The signature is made from the file on disk, so the manifest must be written first.
    sign_file(out / "manifest.json", out / "manifest.json.sig", signature_, trusted_comment_);
    release.signature = read_file(out / "manifest.json.sig");

    std::uint64_t total = 0;
    for (auto const& pack : release.packs) {
        total += pack.size;
    }
    nlohmann::ordered_json latest = nlohmann::ordered_json::object();
    latest["format"] = 1;
    // The fallback is the builder's field even when set_manifest_text replaced the manifest, so
    // the two may then name different values.
    latest["seq"] = latest_seq_.value_or(fields_.seq);
    latest["build"] = latest_build_.value_or(fields_.build);
    latest["manifest"] = "manifest.json";
    latest["sig"] = "manifest.json.sig";
    latest["size"] = total;
    release.latest_bytes = latest.dump();
    write_file(out / "latest.json", release.latest_bytes);
    return release;
}

Release build_large_release(fs::path const& out, std::size_t entries, std::size_t shards,
                            std::size_t packs, std::uint64_t total_bytes) {
    ContentBuilder builder;
    packs = std::max<std::size_t>(1, packs);
    // Integer division rounds down, so the sizes add up to at most total_bytes: 100 bytes over 3
    // entries gives 33 each.
    std::uint64_t const file_size = entries == 0 ? 0 : total_bytes / entries;
    char name[64];
    for (std::size_t p = 0; p < packs; ++p) {
        // Zero padding keeps the byte order of the names equal to their numeric order up to 99999
        // packs.
        std::snprintf(name, sizeof name, "p%05zu", p);
        builder.add_pack(name);
    }
    for (std::size_t i = 0; i < entries; ++i) {
        // Spreads the entries over the packs in even, consecutive runs: with 10 entries and 3
        // packs, entries 0 to 3 go to pack 0, 4 to 6 to pack 1 and 7 to 9 to pack 2.
        std::size_t const p = i * packs / std::max<std::size_t>(1, entries);
        char pack[32];
        std::snprintf(pack, sizeof pack, "p%05zu", p);
        std::snprintf(name, sizeof name, "data/%s/f%08zu.bin", pack, i);
        // The entry number is also the seed, so files of equal size still differ in content.
        builder.add_generated_file(name, file_size, i, pack);
    }
    builder.set_shard_count(shards);
    return builder.build(out);
}

// The layout is a four-byte marker, the signature's length, the signature and then the manifest,
// which needs no length because it runs to the end.
std::string current_bin_bytes(std::string_view signature, std::string_view manifest) {
    std::string out = "ZOM2";
    auto const length = static_cast<std::uint32_t>(signature.size());
    for (int i = 0; i < 4; ++i) {
        // The length is written lowest byte first, whatever the machine's own order: 300 becomes
        // 2C 01 00 00.
        out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    }
    out += signature;
    out += manifest;
    return out;
}

void write_current_bin(Release const& release, fs::path const& install) {
    write_file(install / "state" / "current.bin",
               current_bin_bytes(release.signature, release.manifest_bytes));
}

// Lays out a finished install, with the shards under state/index. Packs are copied from the
// release folder, while shards come from memory. Existing files of the same name are replaced, but
// files of an earlier release with other names stay.
void install_release(Release const& release, fs::path const& install) {
    fs::create_directories(install / "packs");
    fs::create_directories(install / "state" / "index");
    for (auto const& pack : release.packs) {
        fs::copy_file(release.pack_file(pack.name), install / "packs" / (pack.name + ".zop"),
                      fs::copy_options::overwrite_existing);
    }
    for (auto const& shard : release.shards) {
        write_file(install / "state" / "index" / (shard.id + ".json.gz"), shard.gzip);
    }
    write_current_bin(release, install);
}

// Unlike an install, this folder keeps the manifest and its signature as two files and the shards
// directly under index, and it gets no latest.json.
void write_seed_folder(Release const& release, fs::path const& folder) {
    fs::create_directories(folder / "packs");
    fs::create_directories(folder / "index");
    write_file(folder / "manifest.json", release.manifest_bytes);
    write_file(folder / "manifest.json.sig", release.signature);
    for (auto const& pack : release.packs) {
        fs::copy_file(release.pack_file(pack.name), folder / "packs" / (pack.name + ".zop"),
                      fs::copy_options::overwrite_existing);
    }
    for (auto const& shard : release.shards) {
        write_file(folder / "index" / (shard.id + ".json.gz"), shard.gzip);
    }
}

} // namespace zarvo::testing
