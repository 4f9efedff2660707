/*
 * Gives the campaigns their seed and counts, builds the two releases they publish, and judges an
 * install folder after a run. The judgement goes from the saved manifest to the pack digests, then
 * to stray files and last to the file index, and returns at the first fault with a text; an empty
 * text means that all of it held.
 */
#include "campaigns/campaign_support.hpp"

#include "store/saved_manifest.hpp"
#include "store/state_files.hpp"

#include <cstdlib>
#include <iostream>
#include <set>

namespace zarvo::testing {

std::uint64_t campaign_seed(std::string_view campaign) {
    std::uint64_t seed = 0;
    if (char const* text = std::getenv("ZARVO_CAMPAIGN_SEED"); text != nullptr && *text != '\0') {
        seed = std::strtoull(text, nullptr, 10);
    } else {
        // Each call yields 32 bits, so two of them fill the 64 of the seed.
        seed = (std::uint64_t{std::random_device{}()} << 32) | std::random_device{}();
    }
    // Flushed before the campaign starts, so the seed is on screen even if the run then crashes.
    std::cout << campaign << " seed: " << seed << " (ZARVO_CAMPAIGN_SEED=" << seed
              << " repeats the run)" << std::endl;
    return seed;
}

int count_setting(char const* name, int fallback) {
    char const* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    long const value = std::strtol(text, &end, 10);
    // The number must reach the end of the text: "32x" and "-1" give the fallback, while "0" is a
    // valid count.
    return *end == '\0' && value >= 0 ? static_cast<int>(value) : fallback;
}

ContentBuilder campaign_builder(int release) {
    ContentBuilder builder;
    builder.manifest().seq = static_cast<std::uint64_t>(release);
    builder.manifest().build = "b" + std::to_string(release);
    builder.manifest().groups = {"maps"};
    builder.manifest().maps["m1"] = {"maps"};
    builder.set_shard_count(release == 1 ? 2 : 3);
    for (int file = 0; file < 8; ++file) {
        std::string const number = std::to_string(file);
        builder.add_generated_file("ui/a" + number + ".bin", 60'000 + file, 100 + file, "alpha");
        // Release 2 changes the files of pack "beta".
        builder.add_generated_file("ui/b" + number + ".bin", 50'000 + file,
                                   200 + file + (release == 1 ? 0 : 1000), "beta");
        // The same files move to another pack, so an update has to drop "gamma" and fetch "delta".
        builder.add_generated_file("ui/c" + number + ".bin", 30'000 + file, 300 + file,
                                   release == 1 ? "gamma" : "delta");
    }
    // The text names the release, so "alpha" changes in an update too, although its generated
    // files stay the same.
    builder.add_file("ui/readme.txt", "release " + std::to_string(release), "alpha");
    builder.add_generated_file("maps/m1/x.bin", 120'000, 400, "hd1");
    // The release number enters here, so "hd2" differs between the releases while "hd1" stays
    // equal.
    builder.add_generated_file("maps/m1/y.bin", 90'000, 401 + release, "hd2");
    builder.set_pack_group("hd1", "maps");
    builder.set_pack_group("hd2", "maps");
    return builder;
}

std::string check_install(std::filesystem::path const& root, Release const& release,
                          FileIndex const& index, Background background) {
    auto const saved = read_current_bin(root);
    if (!saved) {
        return "state/current.bin does not read";
    }
    if (std::string(saved->bytes.begin(), saved->bytes.end()) != release.manifest_bytes) {
        return "state/current.bin holds another manifest";
    }
    // Lists what may be in the folder; any other file counts as left over in the walk below.
    std::set<std::string> expected = {"state/current.bin", "state/current.bin.sum",
                                      "state/packstat.json", "state/groups.json"};
    for (auto const& shard : release.shards) {
        expected.insert("state/index/" + shard.id + ".json.gz");
    }
    for (auto const& pack : release.packs) {
        std::string const file = "packs/" + pack.name + ".zop";
        bool const grouped = !pack.group.empty();
        // Skipped before it joins the expected files, so a grouped pack that does exist is
        // reported as left over.
        if (grouped && background == Background::Absent) {
            continue;
        }
        expected.insert(file);
        if (grouped && background == Background::Allowed) {
            expected.insert("packs/" + pack.name + ".part");
            // The record of which version that .part was begun for.
            expected.insert("packs/" + pack.name + ".partfor");
            // The background download may not have finished this pack. Once the file is there, its
            // digest has to match like that of a base pack.
            if (!std::filesystem::exists(root / file)) {
                continue;
            }
        }
        auto const digest = sha256_file(root / file);
        if (!digest || *digest != pack.sha256) {
            return file + ": " + (digest ? "wrong digest" : "missing");
        }
    }
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) {
            return "cannot list the install folder: " + error.message();
        }
        if (it->is_directory()) {
            continue;
        }
        // Forward slashes on every platform, to match the names in the set.
        std::string const relative = it->path().lexically_relative(root).generic_string();
        if (!expected.contains(relative)) {
            return "left over: " + relative;
        }
    }
    // With equal counts, finding each entry of the release below also shows that the index holds
    // no extra one.
    if (index.entries.size() != release.entries.size()) {
        return "the file index has " + std::to_string(index.entries.size()) + " entries, not " +
               std::to_string(release.entries.size());
    }
    for (auto const& entry : release.entries) {
        auto const found = find_entry(index, entry.path);
        // An index entry stores its pack as a position in pack_names, so the comparison goes by
        // name.
        if (!found || index.pack_names.at(found->pack) != entry.pack ||
            found->offset != entry.offset || found->size != entry.size) {
            return "the file index is wrong for " + entry.path;
        }
    }
    return {};
}

void copy_tree(std::filesystem::path const& from, std::filesystem::path const& to) {
    // Files of an earlier round would otherwise survive the copy and be reported as left over.
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
    // Times too, so that the packs still pass the quick check of state/packstat.json.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(from)) {
        if (entry.is_regular_file()) {
            std::filesystem::last_write_time(to / entry.path().lexically_relative(from),
                                             entry.last_write_time());
        }
    }
}

} // namespace zarvo::testing
