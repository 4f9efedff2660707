/*
 * Makes sure each listed shard index is in the install folder, taking it from the seed folder if a
 * valid copy is there and from the content host otherwise. Whatever the source, the bytes must
 * parse as that shard before they are written. The first failure ends the loop, but shards written
 * before it stay.
 */
#include "patcher/shard_sync.hpp"

#include "patcher/http_calls.hpp"
#include "patcher/pack_checks.hpp"
#include "patcher/seed_import.hpp"
#include "store/file_facts.hpp"
#include "store/state_files.hpp"

#include <zopack/shard.hpp>

#include <optional>

namespace zarvo {
namespace {

std::optional<std::vector<std::uint8_t>> read_whole(std::filesystem::path const& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

bool shard_accepted(std::string const& id, std::vector<std::uint8_t> const& bytes) {
    return zopack::parse_shard(id, bytes).has_value();
}

} // namespace

std::expected<std::uint64_t, Failure> sync_shards(PatchContext const& context,
                                                  std::vector<ShardRef> const& shards,
                                                  ShardCheck check, Connectivity connectivity) {
    bool offline = connectivity == Connectivity::Offline;
    auto seed_dir = seed_content_dir(context.app);
    std::uint64_t written = 0;
    for (auto const& shard : shards) {
        auto local = shard_index_path(context.root, shard.id);
        if (is_regular_file_path(local)) {
            // With Skip, a damaged shard that is present goes unnoticed; otherwise one that cannot
            // be read or parsed is replaced below.
            if (check == ShardCheck::Skip) {
                continue;
            }
            if (auto bytes = read_whole(local); bytes && shard_accepted(shard.id, *bytes)) {
                continue;
            }
        }
        auto missing = Failure::offline("shard " + shard.id + " is missing or damaged");
        if (!seed_dir && offline) {
            return std::unexpected(missing);
        }
        std::optional<std::vector<std::uint8_t>> content;
        if (seed_dir) {
            auto seed_bytes = read_whole(*seed_dir / "index" / (shard.id + ".json.gz"));
            // An unusable seed copy is no error; content stays empty and the download takes over.
            if (seed_bytes && shard_accepted(shard.id, *seed_bytes)) {
                content = std::move(seed_bytes);
            }
        }
        if (!content) {
            if (offline) {
                return std::unexpected(missing);
            }
            auto url = join_url(context.base, "index/" + shard.id + ".json.gz");
            GetOptions options;
            options.error_status = ErrorStatus::Fail;
            // The body has to stay the gzip file itself, the same form that is read from disk and
            // saved below.
            options.encoding = net::ContentEncoding::Identity;
            auto response = http_get(context.client, url, options);
            if (!response) {
                return std::unexpected(
                    Failure::other("shard " + shard.id + ": " + response.error().description));
            }
            content = std::move(response->body);
        }
        // For downloaded bytes this is the first check, and it comes before the write so that a
        // bad body never replaces the local file.
        if (auto parsed = zopack::parse_shard(shard.id, *content); !parsed) {
            return std::unexpected(Failure::other(parsed.error()));
        }
        if (auto saved = write_atomic(local, *content); !saved) {
            return std::unexpected(disk_failure(saved.error()));
        }
        // Counts only shards written in this call, so zero means that all were already in place.
        ++written;
    }
    return written;
}

} // namespace zarvo
