#include "store/records.hpp"

#include <zopack/json_reader.hpp>

#include <array>
#include <cstddef>

namespace zarvo {
namespace {

using zopack::JsonArray;
using zopack::JsonKind;
using zopack::JsonObject;
using zopack::JsonValue;

// Each field reader stores one value into its record and passes the reader's error up.
template <class Record> struct Field {
    std::string_view key;
    std::expected<void, std::string> (*read)(JsonValue&, Record&);
};

template <auto Member>
std::expected<void, std::string> read_u32_into(JsonValue& value, auto& record) {
    auto number = value.read_u32();
    if (!number) {
        return std::unexpected(std::move(number.error()));
    }
    record.*Member = *number;
    return {};
}

template <auto Member>
std::expected<void, std::string> read_u64_into(JsonValue& value, auto& record) {
    auto number = value.read_u64();
    if (!number) {
        return std::unexpected(std::move(number.error()));
    }
    record.*Member = *number;
    return {};
}

template <auto Member>
std::expected<void, std::string> read_text_into(JsonValue& value, auto& record) {
    auto text = value.read_text();
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    record.*Member = std::move(*text);
    return {};
}

template <auto Member, auto Read>
std::expected<void, std::string> read_with_into(JsonValue& value, auto& record) {
    auto result = Read(value);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    record.*Member = std::move(*result);
    return {};
}

// A text map: keys in byte order, a repeated key replacing the earlier value.
template <class Read>
auto read_text_map(JsonValue& value, Read read)
    -> std::expected<std::map<std::string, typename decltype(read(value))::value_type>,
                     std::string> {
    using Mapped = typename decltype(read(value))::value_type;
    auto object = value.read_object("a map");
    if (!object) {
        return std::unexpected(std::move(object.error()));
    }
    std::map<std::string, Mapped> map;
    while (true) {
        auto key = object->next_key();
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        if (!*key) {
            return map;
        }
        std::string name(**key);
        auto member = object->value();
        auto mapped = read(member);
        if (!mapped) {
            return std::unexpected(std::move(mapped.error()));
        }
        map.insert_or_assign(std::move(name), std::move(*mapped));
    }
}

template <class Read>
auto read_list(JsonValue& value, Read read)
    -> std::expected<std::vector<typename decltype(read(value))::value_type>, std::string> {
    using Element = typename decltype(read(value))::value_type;
    auto array = value.read_array("a sequence");
    if (!array) {
        return std::unexpected(std::move(array.error()));
    }
    std::vector<Element> list;
    while (true) {
        auto element = array->next();
        if (!element) {
            return std::unexpected(std::move(element.error()));
        }
        if (!*element) {
            return list;
        }
        auto read_element = read(**element);
        if (!read_element) {
            return std::unexpected(std::move(read_element.error()));
        }
        list.push_back(std::move(*read_element));
    }
}

std::expected<std::string, std::string> read_text(JsonValue& value) {
    return value.read_text();
}

std::expected<std::map<std::string, std::string>, std::string>
read_text_map_of_text(JsonValue& value) {
    return read_text_map(value, read_text);
}

std::expected<std::map<std::string, PackInfo>, std::string> read_pack_map(JsonValue& value) {
    return read_text_map(value, [](JsonValue& member) { return read_pack_info(member); });
}

std::expected<std::vector<ShardRef>, std::string> read_shard_list(JsonValue& value) {
    return read_list(value, [](JsonValue& element) { return read_shard_ref(element); });
}

std::expected<std::map<std::string, std::vector<std::string>>, std::string>
read_group_map(JsonValue& value) {
    return read_text_map(value, [](JsonValue& member) { return read_string_list(member); });
}

std::expected<std::vector<std::string>, std::string> read_text_list(JsonValue& value) {
    return read_string_list(value);
}

std::string invalid_length(std::size_t count, std::string_view shape) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(shape);
}

// The array form: every field in order, nothing after the last.
template <class Record, std::size_t Count>
std::expected<Record, std::string> read_array_form(JsonArray& array,
                                                   std::array<Field<Record>, Count> const& fields,
                                                   std::string_view shape) {
    Record record;
    for (auto const& field : fields) {
        auto element = array.next();
        if (!element) {
            return std::unexpected(std::move(element.error()));
        }
        if (!*element) {
            return std::unexpected(array.error(invalid_length(array.count(), shape)));
        }
        if (auto read = field.read(**element, record); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    if (auto closed = array.close(); !closed) {
        return std::unexpected(std::move(closed.error()));
    }
    return record;
}

// The object form: a field key at most once (refused before its value is read), other keys
// dropped, then the first field never seen is missing.
template <class Record, std::size_t Count>
std::expected<Record, std::string>
read_object_form(JsonObject& object, std::array<Field<Record>, Count> const& fields) {
    Record record;
    std::array<bool, Count> seen{};
    while (true) {
        auto key = object.next_key();
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        if (!*key) {
            break;
        }
        std::size_t position = 0;
        while (position < Count && fields[position].key != **key) {
            ++position;
        }
        auto value = object.value();
        if (position == Count) {
            if (auto dropped = value.discard(); !dropped) {
                return std::unexpected(std::move(dropped.error()));
            }
            continue;
        }
        if (seen[position]) {
            return std::unexpected(
                object.error("duplicate field `" + std::string(fields[position].key) + "`"));
        }
        seen[position] = true;
        if (auto read = fields[position].read(value, record); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    for (std::size_t position = 0; position < Count; ++position) {
        if (!seen[position]) {
            return std::unexpected(
                object.error("missing field `" + std::string(fields[position].key) + "`"));
        }
    }
    return record;
}

template <class Record, std::size_t Count>
std::expected<Record, std::string>
read_named_record(JsonValue& value, std::array<Field<Record>, Count> const& fields,
                  std::string_view name, std::string_view shape) {
    auto kind = value.kind();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    if (*kind == JsonKind::array) {
        auto array = value.read_array(name);
        if (!array) {
            return std::unexpected(std::move(array.error()));
        }
        return read_array_form(*array, fields, shape);
    }
    // Any value but an array or object fails here with the wrong-type text naming the record.
    auto object = value.read_object(name);
    if (!object) {
        return std::unexpected(std::move(object.error()));
    }
    return read_object_form(*object, fields);
}

template <class Record, std::size_t Count>
std::expected<Record, std::string>
read_tuple_record(JsonValue& value, std::array<Field<Record>, Count> const& fields,
                  std::string_view name, std::string_view shape) {
    auto array = value.read_array(name);
    if (!array) {
        return std::unexpected(std::move(array.error()));
    }
    return read_array_form(*array, fields, shape);
}

std::array<Field<Top>, 11> const top_fields{{
    {"format", read_u32_into<&Top::format>},
    {"seq", read_u64_into<&Top::seq>},
    {"build", read_text_into<&Top::build>},
    {"created", read_text_into<&Top::created>},
    {"live", read_text_into<&Top::live>},
    {"asset_base", read_text_into<&Top::asset_base>},
    {"dirs", read_with_into<&Top::dirs, read_text_map_of_text>},
    {"packs", read_with_into<&Top::packs, read_pack_map>},
    {"shards", read_with_into<&Top::shards, read_shard_list>},
    {"groups", read_with_into<&Top::groups, read_text_list>},
    {"maps", read_with_into<&Top::maps, read_group_map>},
}};

std::array<Field<Latest>, 6> const latest_fields{{
    {"format", read_u32_into<&Latest::format>},
    {"seq", read_u64_into<&Latest::seq>},
    {"build", read_text_into<&Latest::build>},
    {"manifest", read_text_into<&Latest::manifest>},
    {"sig", read_text_into<&Latest::sig>},
    {"size", read_u64_into<&Latest::size>},
}};

std::array<Field<PackInfo>, 3> const pack_info_fields{{
    {"size", read_u64_into<&PackInfo::size>},
    {"sha256", read_text_into<&PackInfo::sha256>},
    {"group", read_text_into<&PackInfo::group>},
}};

std::array<Field<ShardRef>, 2> const shard_ref_fields{{
    {"id", read_text_into<&ShardRef::id>},
    {"entries", read_u32_into<&ShardRef::entries>},
}};

} // namespace

std::expected<Top, std::string> read_top(JsonValue& value) {
    return read_named_record(value, top_fields, "struct Top", "struct Top with 11 elements");
}

std::expected<Latest, std::string> read_latest(JsonValue& value) {
    return read_named_record(value, latest_fields, "struct Latest",
                             "struct Latest with 6 elements");
}

std::expected<PackInfo, std::string> read_pack_info(JsonValue& value) {
    return read_tuple_record(value, pack_info_fields, "tuple struct PackInfo",
                             "tuple struct PackInfo with 3 elements");
}

std::expected<ShardRef, std::string> read_shard_ref(JsonValue& value) {
    return read_tuple_record(value, shard_ref_fields, "tuple struct ShardRef",
                             "tuple struct ShardRef with 2 elements");
}

std::expected<std::vector<std::string>, std::string> read_string_list(JsonValue& value) {
    return read_list(value, read_text);
}

std::expected<Top, std::string> parse_top(std::string_view bytes) {
    return zopack::read_json_text(bytes, [](JsonValue& value) { return read_top(value); });
}

std::expected<Latest, std::string> parse_latest(std::string_view bytes) {
    return zopack::read_json_text(bytes, [](JsonValue& value) { return read_latest(value); });
}

std::expected<std::vector<std::string>, std::string> parse_string_list(std::string_view bytes) {
    return zopack::read_json_text(bytes, [](JsonValue& value) { return read_string_list(value); });
}

} // namespace zarvo
