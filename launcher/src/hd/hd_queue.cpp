#include "hd/hd_queue.hpp"

#include "store/records.hpp"

#include <algorithm>

namespace zarvo {

bool hd_item_before(HdWorkItem const& left, HdWorkItem const& right) {
    if (left.group != right.group) {
        return left.group < right.group;
    }
    // std::string compares through char_traits<char>, which orders bytes as unsigned values, and
    // puts a prefix before the longer name.
    if (int const order = left.name.compare(right.name); order != 0) {
        return order < 0;
    }
    return left.size < right.size;
}

void sort_hd_queue(std::vector<HdWorkItem>& items) {
    std::stable_sort(items.begin(), items.end(), hd_item_before);
}

std::vector<std::uint16_t> map_group_indexes(Top const& manifest, std::string_view map) {
    std::vector<std::uint16_t> indexes;
    auto const found = manifest.maps.find(std::string(map));
    if (found == manifest.maps.end()) {
        return indexes;
    }
    // Every position that holds a listed name counts: a pack's group index is the last position
    // of its name, so a name listed twice in `groups` must still match.
    for (auto const& group_name : found->second) {
        for (std::size_t position = 0; position < manifest.groups.size() && position < 0xFFFF;
             ++position) {
            if (manifest.groups[position] == group_name) {
                indexes.push_back(static_cast<std::uint16_t>(position));
            }
        }
    }
    return indexes;
}

std::optional<std::size_t>
choose_hd_item(std::vector<HdWorkItem> const& items, Top const& manifest,
               std::optional<std::string> const& current_map,
               std::function<bool(std::string const& name)> const& has_partial) {
    if (items.empty()) {
        return std::nullopt;
    }
    for (std::size_t position = 0; position < items.size(); ++position) {
        if (has_partial(items[position].name)) {
            return position;
        }
    }
    if (current_map) {
        auto const wanted = map_group_indexes(manifest, *current_map);
        for (std::size_t position = 0; position < items.size(); ++position) {
            if (std::find(wanted.begin(), wanted.end(), items[position].group) != wanted.end()) {
                return position;
            }
        }
    }
    return 0;
}

} // namespace zarvo
