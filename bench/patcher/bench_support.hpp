#pragma once

// What the patcher benchmarks share besides support/bench_helpers.hpp: an install folder made of
// hard links to a built release (the benchmarks never write into pack files, so the links are
// safe), and the number of cores.

#include "support/bench_helpers.hpp"
#include "support/content_builder.hpp"
#include "support/recording_app.hpp"
#include "support/temp_folder.hpp"

#include <unistd.h>

#include <filesystem>

namespace zarvo::bench {

inline void link_install(testing::Release const& release, std::filesystem::path const& install) {
    std::filesystem::create_directories(install / "packs");
    std::filesystem::create_directories(install / "state" / "index");
    for (auto const& pack : release.packs) {
        std::filesystem::create_hard_link(release.pack_file(pack.name),
                                          install / "packs" / (pack.name + ".zop"));
    }
    for (auto const& shard : release.shards) {
        testing::write_file(install / "state" / "index" / (shard.id + ".json.gz"), shard.gzip);
    }
    testing::write_current_bin(release, install);
}

inline unsigned core_count() {
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? static_cast<unsigned>(cores) : 1u;
}

} // namespace zarvo::bench
