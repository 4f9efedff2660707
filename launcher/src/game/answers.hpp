#pragma once

// The answers of the "zarvo" scheme and their small pure helpers: the fixed headers of every
// answer, the content type of a site path, the one byte range of a Range header, and the filter
// that takes the high-detail variants out of a map's JSON while its groups are not installed.
// None of them fails and all are safe from any thread.

#include "shell/shell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::game {

// Extra headers of an answer, after the fixed ones: "Content-Range", "x-zo-net", "x-zo-offline".
using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

// An answer with "Content-Type" `content_type`, then "Access-Control-Allow-Origin" "*",
// "Accept-Ranges" "bytes", "Cache-Control" "no-cache", then `extra` in order.
shell::SchemeResponse protocol_response(std::uint16_t status, std::string_view content_type,
                                        std::string body, ExtraHeaders extra = {});

// The content type of a site path, by the lower-cased text after its last "." (of the whole
// path, not only of its last segment); "application/octet-stream" for every other key.
std::string_view mime_for_path(std::string_view path);

// A half-open range [start, end) of an entry's bytes.
struct EntryRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(EntryRange const&) const = default;
};

// The one range that the request's "range" header names in an entry of `size` bytes: "bytes=a-b"
// (b capped at the last byte; an empty or unreadable b means the last byte), "bytes=a-" or the
// suffix "bytes=-n". None when the header is absent, holds anything but visible ASCII and tabs,
// does not begin with "bytes=", or names no byte of the entry.
std::optional<EntryRange> parse_range_header(shell::Headers const& headers, std::uint64_t size);

// The deepest nesting of arrays and objects that `strip_hd_variants` parses; a deeper document
// passes unchanged, so a hostile one cannot exhaust the stack.
inline constexpr std::size_t strip_depth_limit = 256;

// The content type of bytes of no known kind.
inline constexpr std::string_view octet_stream_type = "application/octet-stream";

// `body` without the "hd" key of its root's "bg" object and of every object in the "puzzles"
// arrays of its root's "parallax" elements. When a key was removed the document comes back
// written compactly with every object's keys in ascending byte order (a repeated key keeps its
// last value); otherwise, and for a body that is not a JSON object, the bytes come back as given.
std::string strip_hd_variants(std::string body);

// The first value of the request header `name`, compared without regard to case.
std::optional<std::string_view> request_header(shell::Headers const& headers,
                                               std::string_view name);

} // namespace zarvo::game
