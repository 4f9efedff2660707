#pragma once

// The background download's work list: one HdWorkItem per grouped pack that the store does not
// hold, in a fixed order, and the rule that picks the next one. Pure functions, any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct Top;

struct HdWorkItem {
    std::uint16_t group = 0; // the pack's index in Top::groups
    std::string name;        // the pack name
    std::uint64_t size = 0;  // PackInfo::size

    bool operator==(HdWorkItem const&) const = default;
};

// Items by group, then name (byte-wise; a prefix first), then size. Names are unique, so this is
// a total order.
bool hd_item_before(HdWorkItem const& left, HdWorkItem const& right);

// Sorts `items` into that order, stably.
void sort_hd_queue(std::vector<HdWorkItem>& items);

// The indexes in `manifest.groups` of the groups that `map` lists, when `map` is a key of
// `manifest.maps`; names that `groups` does not hold are skipped. An unknown map gives none.
std::vector<std::uint16_t> map_group_indexes(Top const& manifest, std::string_view map);

// The position in `items` (already sorted) of the item to fetch next: the first one whose partial
// download exists (`has_partial`), else the first of the current map's groups, else the first.
// Nothing for an empty list.
std::optional<std::size_t>
choose_hd_item(std::vector<HdWorkItem> const& items, Top const& manifest,
               std::optional<std::string> const& current_map,
               std::function<bool(std::string const& name)> const& has_partial);

} // namespace zarvo
