#pragma once

// The strict JSON pull reader under every record reader of the launcher (manifest, latest.json,
// shards, state files). It sits on simdjson's On-Demand API and adds the rules that our formats
// need and simdjson leaves to its caller:
//
// - leading and trailing white space is space, tab, line feed and carriage return only; a
//   byte-order mark fails; `JsonDocument::finish` fails on anything but white space after the
//   root value ("trailing characters");
// - object keys come one at a time, decoded, before their values (`JsonObject::next_key`), so a
//   caller can refuse a duplicate key before its value is read;
// - a value that the caller does not want is discarded with `JsonValue::discard`, which reads it
//   whole and validates it like any other value (syntax, escapes, literals, numbers, nesting);
// - arrays and objects nest at most `max_json_depth` levels, discarded values included;
// - integers have no sign, fraction or exponent and fit their width exactly (u32, u64, u128);
// - strings have their escapes decoded; bad escapes, unpaired surrogates and raw control
//   characters fail; input that is not UTF-8 fails.
//
// Every error text ends with the position of the failure, " at line L column C" (both from 1,
// columns in bytes). Wrong-type errors name the shape the caller expected:
// "invalid type: map, expected struct Top".
//
// Use: make a `JsonDocument` over the text, take `root()`, read it, then `finish()`. Values,
// arrays and objects are views into their document: they must not outlive it, and each value
// must be read or discarded at most once, in document order. A value the caller leaves unread
// is discarded, and so validated, when its array or object moves on. Strings returned as views
// stay valid while the document lives. A document belongs to one thread at a time; separate
// documents are independent. Each thread keeps one spare simdjson parser for its next document.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zopack {

// The deepest nesting of arrays and objects that a document may have; the root array or object
// is level 1.
inline constexpr int max_json_depth = 128;

// The spare room that a text handed over to `JsonDocument` should have beyond its size.
inline constexpr std::size_t json_padding = simdjson::SIMDJSON_PADDING;

using Uint128 = unsigned __int128;

enum class JsonKind { null, boolean, number, string, array, object };

// The name of a kind in wrong-type messages: "null", "boolean", "number", "string", "sequence",
// "map".
std::string_view json_kind_name(JsonKind kind);

class JsonDocument;
class JsonArray;
class JsonObject;

namespace detail {

// What every view of one document shares.
struct JsonState {
    // The text followed by simdjson's padding; `text` views the text alone.
    std::string buffer;
    std::string_view text;
    // Taken from the calling thread's spare parser when it has one, and handed back to it when
    // the document ends, so that reading many texts does not allocate and fault in the
    // parser's buffers each time.
    std::unique_ptr<simdjson::ondemand::parser> parser;
    simdjson::ondemand::document document;

    JsonState();
    ~JsonState();
    JsonState(JsonState const&) = delete;
    JsonState& operator=(JsonState const&) = delete;

    // `message` followed by " at line L column C" for the byte at `at` of `text` (the end of the
    // text when `at` is null or beyond it).
    std::string located(std::string_view message, char const* at) const;
    // The same for the current token of the document (after an error of the iterator: the
    // token that failed).
    std::string located_here(std::string_view message);
    // The position just after the last token read: the closing bracket or brace of a container
    // that has just closed.
    char const* last_token_end();
};

} // namespace detail

// One value of a document, not yet read.
class JsonValue {
public:
    std::expected<JsonKind, std::string> kind();

    // Begins reading an array or object; any other value (validated first) fails with
    // "invalid type: <kind>, expected <expected>".
    std::expected<JsonArray, std::string> read_array(std::string_view expected);
    std::expected<JsonObject, std::string> read_object(std::string_view expected);

    // Integers without sign, fraction or exponent, within the width.
    std::expected<std::uint32_t, std::string> read_u32();
    std::expected<std::uint64_t, std::string> read_u64();
    std::expected<Uint128, std::string> read_u128();

    // A string with its escapes decoded; the view stays valid while the document lives.
    std::expected<std::string_view, std::string> read_text_view();
    std::expected<std::string, std::string> read_text();

    // Reads the value whole, validating it, and drops it.
    std::expected<void, std::string> discard();

    // `message` with the position of this value.
    std::string error(std::string_view message);

private:
    friend class JsonDocument;
    friend class JsonArray;
    friend class JsonObject;

    JsonValue(detail::JsonState* state, simdjson::ondemand::value value, int depth)
        : state_(state), value_(value), depth_(depth) {}
    // A root value that is not an array or object.
    JsonValue(detail::JsonState* state) : state_(state), root_scalar_(true) {}

    char const* start();
    std::string_view token();
    std::expected<std::uint64_t, std::string> read_unsigned(std::string_view width,
                                                            std::uint64_t max);
    std::string wrong_type(std::string_view expected);
    std::expected<void, std::string> validate_scalar();
    // The checks before a list or an object is entered: its opening byte (else the value is
    // discarded, and so validated, and the wrong type reported), then the nesting limit.
    std::expected<void, std::string> enter(char opening, std::string_view expected);

    detail::JsonState* state_;
    simdjson::ondemand::value value_{};
    int depth_ = 0;
    bool root_scalar_ = false;
};

// An array being read element by element.
class JsonArray {
public:
    // The next element, or nothing once the closing bracket is read.
    std::expected<std::optional<JsonValue>, std::string> next();

    // For positional records: nothing more may follow the elements read so far. Another element
    // fails as "trailing characters".
    std::expected<void, std::string> close();

    // How many elements `next` has returned.
    std::size_t count() const { return count_; }

    // `message` with the position of the closing bracket once the array has closed, else of the
    // current token.
    std::string error(std::string_view message);

private:
    friend class JsonValue;

    JsonArray(detail::JsonState* state, simdjson::ondemand::array array, int depth);

    detail::JsonState* state_;
    simdjson::ondemand::array_iterator iterator_{};
    int depth_;
    std::size_t count_ = 0;
    bool started_ = false;
    bool closed_ = false;
    char const* close_at_ = nullptr;
    // The element last returned, so that one the caller left unread is discarded (and so
    // validated) before moving on.
    simdjson::ondemand::value element_{};
    char const* element_at_ = nullptr;
};

// An object being read key by key.
class JsonObject {
public:
    // The next key, decoded, or nothing once the closing brace is read. After a key, `value`
    // gives its value, which must be read or discarded before the next key. The view stays valid
    // while the document lives.
    std::expected<std::optional<std::string_view>, std::string> next_key();
    JsonValue value();

    // `message` with the position of the last key (after `next_key` gave one), or of the closing
    // brace once the object has closed.
    std::string error(std::string_view message);

private:
    friend class JsonValue;

    JsonObject(detail::JsonState* state, simdjson::ondemand::object object, int depth);

    detail::JsonState* state_;
    simdjson::ondemand::object_iterator iterator_{};
    simdjson::ondemand::field field_{};
    int depth_;
    bool started_ = false;
    bool closed_ = false;
    char const* key_at_ = nullptr;
    char const* close_at_ = nullptr;
    // Where the last key's value starts, so that a value the caller left unread is discarded
    // (and so validated) before the next key.
    char const* value_at_ = nullptr;
};

// One JSON text being read. simdjson needs room after the text: the view constructor copies the
// text, the string one takes it over and only grows it (no copy when its capacity already has
// `json_padding` bytes to spare). Movable; views point at the shared state, which moves with it.
class JsonDocument {
public:
    explicit JsonDocument(std::string_view text);
    explicit JsonDocument(std::string&& text);
    explicit JsonDocument(char const* text) : JsonDocument(std::string_view(text)) {}

    // The root value. Fails on an empty text, a byte-order mark, input that is not UTF-8, a raw
    // control character or an unclosed string anywhere.
    std::expected<JsonValue, std::string> root();

    // After the root value is read: only white space may follow.
    std::expected<void, std::string> finish();

    // The size of the text, and the byte offset of the next token to read (the size at the end):
    // enough for a caller to estimate how many more values follow.
    std::size_t size() const { return state_->text.size(); }
    std::size_t position();

private:
    std::unique_ptr<detail::JsonState> state_;
    bool rooted_ = false;
};

// Reads a whole text with `read` (a callable taking `JsonValue&` and returning
// std::expected<T, std::string>): the root value, then nothing but white space.
template <class Read>
auto read_json_text(std::string_view text, Read&& read)
    -> decltype(read(std::declval<JsonValue&>())) {
    JsonDocument document(text);
    auto root = document.root();
    if (!root) {
        return std::unexpected(std::move(root.error()));
    }
    auto result = read(*root);
    if (!result) {
        return result;
    }
    if (auto end = document.finish(); !end) {
        return std::unexpected(std::move(end.error()));
    }
    return result;
}

// The decimal digits of a 128-bit number (for writers and messages).
std::string uint128_to_string(Uint128 value);

} // namespace zopack
