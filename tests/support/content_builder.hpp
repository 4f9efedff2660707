#pragma once

// The test content builder: turns a set of files into a whole release in an output folder, laid
// out as the content host serves it:
//
//   <out>/latest.json                  the release record
//   <out>/manifest.json                the manifest, object or array form
//   <out>/manifest.json.sig            its minisign signature, made by the `minisign` command
//   <out>/index/<id>.json.gz           the gzip shards, <id> = first 32 hex digits of SHA-256
//   <out>/packs/<name>.zop             the packs, enciphered with the configured master secret
//
// and helpers that lay out an install folder (state/current.bin, state/index, packs) or a seed
// content folder from a built release. Signatures use the test keys under tests/keys/ and need
// the `minisign` program. Failures (no minisign, a disk error) throw std::runtime_error: these
// are test tools. Not thread-safe; a builder is used by one test at a time.
//
// Typical use:
//   ContentBuilder builder;
//   builder.add_file("ui/a.txt", "hello", "base");
//   builder.add_file("maps/m1/x.bin", "...", "map1",
//   FileOptions{}.with_kind("a").with_fallback("base")); builder.set_pack_group("map1", "maps");
//   builder.manifest().groups = {"maps"};
//   Release release = builder.build(temp_dir / "host");
//   install_release(release, temp_dir / "install");

#include <zopack/cipher.hpp>
#include <zopack/shard.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::testing {

enum class ManifestForm { object, array };

// How the manifest signature is made. Every kind but `prehashed` is one the launcher refuses.
enum class SignatureKind {
    prehashed,               // minisign's default (algorithm "ED"), with the trusted key dev.key
    legacy,                  // `minisign -l` (algorithm "Ed"), with dev.key
    other_key,               // prehashed, with other.key, which development builds do not trust
    changed_trusted_comment, // prehashed with dev.key, then one character of the comment changed
};

// Options of one file. GCC 12 warns on designated initializers that leave members out, so
// options read as a chain: FileOptions{}.with_kind("a").with_fallback("base").
struct FileOptions {
    std::string kind = "f";    // kind text of the shard entry ("" reads as 'u')
    std::string version;       // version tag of the entry
    std::string fallback_pack; // non-empty: a copy of the bytes also goes into this pack

    FileOptions with_kind(std::string text) const {
        FileOptions copy = *this;
        copy.kind = std::move(text);
        return copy;
    }
    FileOptions with_version(std::string text) const {
        FileOptions copy = *this;
        copy.version = std::move(text);
        return copy;
    }
    FileOptions with_fallback(std::string pack) const {
        FileOptions copy = *this;
        copy.fallback_pack = std::move(pack);
        return copy;
    }
};

// The manifest's own fields. `packs` and `shards` are filled in by `build`.
struct ManifestFields {
    std::uint32_t format = 3;
    std::uint64_t seq = 1;
    std::string build = "b1";
    std::string created = "2026-12-31T00:00:00Z";
    std::string live = "https://live.zarvoonline.test/";
    std::string asset_base = "https://assets.zarvoonline.test/";
    std::map<std::string, std::string> dirs;
    std::vector<std::string> groups;
    std::map<std::string, std::vector<std::string>> maps;
};

// One pack as built.
struct BuiltPack {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256; // 64 lower-case hexadecimal digits of the enciphered file
    std::string group;
};

// One shard as built.
struct BuiltShard {
    std::string id;   // 32 lower-case hexadecimal digits
    std::string text; // the uncompressed JSON text
    std::string gzip; // the file's bytes
    std::uint32_t entries = 0;
};

// A release written to `root`.
struct Release {
    std::filesystem::path root;
    std::string manifest_bytes;               // manifest.json exactly as signed
    std::string signature;                    // manifest.json.sig
    std::string latest_bytes;                 // latest.json
    std::vector<BuiltPack> packs;             // in name order (the pack index order)
    std::vector<BuiltShard> shards;           // in manifest order
    std::vector<zopack::FileEntry> entries;   // every entry in shard order
    std::map<std::string, std::string> plain; // path -> plain bytes (in-memory files only)

    std::filesystem::path pack_file(std::string_view name) const;
    std::filesystem::path shard_file(std::string_view id) const;
};

class ContentBuilder {
public:
    ContentBuilder();

    // A file with its plain bytes, stored in `pack` (created on first use, base tier).
    ContentBuilder& add_file(std::string path, std::string bytes, std::string pack,
                             FileOptions options = {});
    // A file of `size` bytes generated from `seed` (cheap, for large releases); its bytes are
    // not kept in `Release::plain`, `generated_bytes` gives them again.
    ContentBuilder& add_generated_file(std::string path, std::uint64_t size, std::uint64_t seed,
                                       std::string pack, FileOptions options = {});
    // Every regular file under `folder`, by its relative path with "/" separators.
    ContentBuilder& add_folder(std::filesystem::path const& folder, std::string pack,
                               FileOptions options = {});

    // A pack with no files, or the group of a pack ("" = base tier).
    ContentBuilder& add_pack(std::string name, std::string group = {});
    ContentBuilder& set_pack_group(std::string const& pack, std::string group);

    ManifestFields& manifest() { return fields_; }

    // Number of shards the entries are split into (in path order, as even as possible; at least
    // one shard even when there are no files). Default 1.
    ContentBuilder& set_shard_count(std::size_t count);
    ContentBuilder& set_manifest_form(ManifestForm form);
    ContentBuilder& set_signature(SignatureKind kind);
    ContentBuilder& set_trusted_comment(std::string comment);
    // Enciphers with this master secret instead of the configured one.
    ContentBuilder& set_master_secret(zopack::MasterSecret secret);
    // The manifest lists `size` for the pack instead of its real size (a signed manifest that
    // lies, or a pack too large to build).
    ContentBuilder& set_listed_pack_size(std::string const& pack, std::uint64_t size);
    // Replaces the manifest text that `build` would write (signed as given).
    ContentBuilder& set_manifest_text(std::string text);
    // The latest.json fields that differ from the manifest's by default.
    ContentBuilder& set_latest(std::optional<std::uint64_t> seq, std::optional<std::string> build);

    // Writes the release into `out` (created; existing files are overwritten).
    Release build(std::filesystem::path const& out) const;

private:
    struct File {
        std::string path;
        std::string bytes;
        std::uint64_t size = 0;
        std::optional<std::uint64_t> seed;
        std::string pack;
        FileOptions options;
    };
    // Keeps `file` and makes sure its pack and fallback pack exist.
    ContentBuilder& add(File file);

    std::vector<File> files_;
    std::map<std::string, std::string> pack_groups_;
    std::map<std::string, std::uint64_t> listed_sizes_;
    ManifestFields fields_;
    std::size_t shard_count_ = 1;
    ManifestForm form_ = ManifestForm::object;
    SignatureKind signature_ = SignatureKind::prehashed;
    std::string trusted_comment_ = "timestamp:1767225600\tfile:manifest.json";
    std::optional<zopack::MasterSecret> secret_;
    std::optional<std::string> manifest_text_;
    std::optional<std::uint64_t> latest_seq_;
    std::optional<std::string> latest_build_;
};

// The bytes that `add_generated_file` produces for a size and seed.
std::string generated_bytes(std::uint64_t size, std::uint64_t seed);

// A release of `entries` generated files of about `total_bytes` spread over `packs` packs and
// `shards` shards, for benchmarks: file i is "data/pNNNNN/fNNNNNNNN.bin" (its pack, then i),
// generated with seed i, in pack "pNNNNN"; paths sort in index order. Uses all cores (about 3 s
// for 1,000,000 entries and 2 GB in 10,000 packs).
Release build_large_release(std::filesystem::path const& out, std::size_t entries,
                            std::size_t shards, std::size_t packs, std::uint64_t total_bytes);

// Signs `data` with the `minisign` command (`-S`, key and flags per `kind`); the signature text.
std::string minisign_sign(std::string_view data, SignatureKind kind = SignatureKind::prehashed,
                          std::string_view trusted_comment = "timestamp:1767225600");

// The text of a test public key file's key ("dev" or "other") as the launcher embeds it: base64
// of the whole public-key file.
std::string test_public_key_text(std::string_view name = "dev");

// state/current.bin bytes: "ZOM2", u32 LE signature length, signature, manifest bytes.
std::string current_bin_bytes(std::string_view signature, std::string_view manifest);
// Writes state/current.bin of `release` under `install`.
void write_current_bin(Release const& release, std::filesystem::path const& install);
// Copies the packs to <install>/packs, the shards to <install>/state/index and writes
// state/current.bin: an install folder as a finished patch run leaves it (without packstat).
void install_release(Release const& release, std::filesystem::path const& install);
// A seed content folder: manifest.json, manifest.json.sig, index/, packs/.
void write_seed_folder(Release const& release, std::filesystem::path const& folder);

// Small helpers shared by tests.
std::string sha256_hex(std::string_view bytes);
std::string gzip_bytes(std::string_view text);
std::string read_file(std::filesystem::path const& path);
void write_file(std::filesystem::path const& path, std::string_view bytes);

} // namespace zarvo::testing
