/*
 * Builds scheme answers and works out their parts from the caller's data alone. Unusable input
 * leads to a fallback rather than an error: the octet-stream type, no range, or the body
 * unchanged. The JSON filter measures nesting first, parses second, and writes the document anew
 * only if a key was removed. The range reader finds its header through the same case-blind lookup
 * that callers can use.
 */
#include "game/answers.hpp"

#include "base/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace zarvo::game {
namespace {

struct MimeType {
    std::string_view key;
    std::string_view type;
};

// The first match wins. Key lengths run from 2 to 11, the bounds that mime_for_path checks before
// searching, so a longer key needs those bounds widened.
constexpr std::array<MimeType, 25> mime_table{{
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"cur", "image/x-icon"},
    {"webp", "image/webp"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"txt", "text/plain; charset=utf-8"},
    {"json", "application/json"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
}};

// An unsigned 64-bit decimal with an optional leading "+"; nothing else.
std::optional<std::uint64_t> read_range_number(std::string_view text) {
    // from_chars does not accept a plus sign, so it is taken off first; a second one fails the
    // digit check.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only digits get this far, so this catches values above 2^64 - 1, such as
    // 18446744073709551616.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The deepest nesting of arrays and objects in `text`, counted outside strings; stops counting
// once `limit` is passed.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    // One pass without recursion, so measuring deeply nested input costs no stack.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char const c : text) {
        if (in_string) {
            // A backslash shields just the next character: an escaped quote does not end the
            // string, while a quote after an escaped backslash does.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) {
                return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned count.
            --depth;
        }
    }
    return deepest;
}

} // namespace

shell::SchemeResponse protocol_response(std::uint16_t status, std::string_view content_type,
                                        std::string body, ExtraHeaders extra) {
    shell::SchemeResponse response;
    response.status = status;
    response.headers.reserve(4 + extra.size());
    response.headers.emplace_back("Content-Type", std::string(content_type));
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    response.headers.emplace_back("Accept-Ranges", "bytes");
    response.headers.emplace_back("Cache-Control", "no-cache");
    for (auto& header : extra) {
        response.headers.push_back(std::move(header));
    }
    response.body = std::move(body);
    return response;
}

std::string_view mime_for_path(std::string_view path) {
    auto const dot = path.rfind('.');
    // Without a dot the whole path is the key, so a path of just "js" is text/javascript; for
    // "a.b/c" the key is "b/c", which matches nothing.
    std::string_view const key = dot == std::string_view::npos ? path : path.substr(dot + 1);
    if (key.size() < 2 || key.size() > 11) {
        return octet_stream_type;
    }
    for (MimeType const& entry : mime_table) {
        if (equal_ignoring_ascii_case(entry.key, key)) {
            return entry.type;
        }
    }
    return octet_stream_type;
}

std::optional<std::string_view> request_header(shell::Headers const& headers,
                                               std::string_view name) {
    for (auto const& [header_name, value] : headers) {
        if (equal_ignoring_ascii_case(header_name, name)) {
            // The view points into headers, so it must not outlive them.
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

std::optional<EntryRange> parse_range_header(shell::Headers const& headers, std::uint64_t size) {
    auto const value = request_header(headers, "range");
    if (!value) {
        return std::nullopt;
    }
    bool const visible = std::ranges::all_of(*value, [](char c) {
        return c == '\t' ||
               (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E);
    });
    constexpr std::string_view unit = "bytes=";
    if (!visible || !value->starts_with(unit)) {
        return std::nullopt;
    }
    std::string_view const rest = value->substr(unit.size());
    auto const dash = rest.find('-');
    // An empty entry has no byte to name, and this must be settled before size - 1 below, which
    // would wrap.
    if (dash == std::string_view::npos || size == 0) {
        return std::nullopt;
    }
    std::string_view const first = rest.substr(0, dash);
    std::string_view const second = rest.substr(dash + 1);
    std::uint64_t const last = size - 1;
    if (!first.empty()) {
        auto const start = read_range_number(first);
        if (!start) {
            return std::nullopt;
        }
        // With 50 bytes, "bytes=10-99" is capped at 49 and becomes [10, 50); "bytes=60-" starts
        // after the last byte and gives none.
        std::uint64_t end = last;
        if (auto const named_end = read_range_number(second)) {
            end = std::min(*named_end, last);
        }
        if (*start > end) {
            return std::nullopt;
        }
        return EntryRange{*start, end + 1};
    }
    auto const suffix = read_range_number(second);
    if (!suffix || *suffix == 0) {
        return std::nullopt;
    }
    // Of 50 bytes, "bytes=-20" gives [30, 50) and "bytes=-80" the whole entry; the comparison
    // keeps the subtraction from wrapping.
    std::uint64_t const start = *suffix > size ? 0 : size - *suffix;
    return EntryRange{start, size};
}

std::string strip_hd_variants(std::string body) {
    if (nesting_depth(body, strip_depth_limit) > strip_depth_limit) {
        return body;
    }
    // std::map-backed objects: keys in ascending byte order, a repeated key keeps its last value.
    nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a failed parse shows as a discarded value, which is treated here like a
    // root that is no object.
    if (document.is_discarded() || !document.is_object()) {
        return body;
    }
    bool removed = false;
    if (auto const bg = document.find("bg"); bg != document.end() && bg->is_object()) {
        removed = bg->erase("hd") > 0 || removed;
    }
    if (auto const parallax = document.find("parallax");
        parallax != document.end() && parallax->is_array()) {
        for (auto& layer : *parallax) {
            if (!layer.is_object()) {
                continue;
            }
            auto const puzzles = layer.find("puzzles");
            if (puzzles == layer.end() || !puzzles->is_array()) {
                continue;
            }
            for (auto& puzzle : *puzzles) {
                if (puzzle.is_object()) {
                    // erase must stand left of the ||: the other way round, short-circuiting would
                    // skip it for every puzzle after the first removal.
                    removed = puzzle.erase("hd") > 0 || removed;
                }
            }
        }
    }
    // Returning the given bytes keeps the key order, spacing and repeated keys that a dump would
    // lose.
    if (!removed) {
        return body;
    }
    // The false leaves non-ASCII text as UTF-8 instead of escaping it; the replace handler writes
    // U+FFFD for ill-formed bytes where the default handler would throw.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace zarvo::game
