#include "zopack/json_reader.hpp"

#include "zopack/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace zopack {

namespace {

namespace ondemand = simdjson::ondemand;

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
    std::size_t i = 0;
    auto const size = token.size();
    if (i < size && token[i] == '-') {
        ++i;
    }
    if (i >= size) {
        return false;
    }
    if (token[i] == '0') {
        ++i;
    } else if (is_digit(token[i])) {
        while (i < size && is_digit(token[i])) {
            ++i;
        }
    } else {
        return false;
    }
    if (i < size && token[i] == '.') {
        ++i;
        if (i >= size || !is_digit(token[i])) {
            return false;
        }
        while (i < size && is_digit(token[i])) {
            ++i;
        }
    }
    if (i < size && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < size && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        if (i >= size || !is_digit(token[i])) {
            return false;
        }
        while (i < size && is_digit(token[i])) {
            ++i;
        }
    }
    return i == size;
}

bool is_plain_unsigned(std::string_view token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), is_digit) &&
           (token.size() == 1 || token[0] != '0');
}

std::optional<JsonKind> kind_of_byte(char c) {
    switch (c) {
    case '{':
        return JsonKind::object;
    case '[':
        return JsonKind::array;
    case '"':
        return JsonKind::string;
    case 't':
    case 'f':
        return JsonKind::boolean;
    case 'n':
        return JsonKind::null;
    default:
        if (c == '-' || is_digit(c)) {
            return JsonKind::number;
        }
        return std::nullopt;
    }
}

// The first raw control character inside a string.
std::size_t first_unescaped_control(std::string_view text) {
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const byte = static_cast<unsigned char>(text[i]);
        if (!in_string) {
            in_string = byte == '"';
            continue;
        }
        if (escaped) {
            escaped = false;
        } else if (byte == '\\') {
            escaped = true;
        } else if (byte == '"') {
            in_string = false;
        } else if (byte < 0x20) {
            return i;
        }
    }
    return text.size();
}

} // namespace

std::string_view json_kind_name(JsonKind kind) {
    switch (kind) {
    case JsonKind::null:
        return "null";
    case JsonKind::boolean:
        return "boolean";
    case JsonKind::number:
        return "number";
    case JsonKind::string:
        return "string";
    case JsonKind::array:
        return "sequence";
    case JsonKind::object:
        return "map";
    }
    return "value";
}

std::string uint128_to_string(Uint128 value) {
    if (value == 0) {
        return "0";
    }
    std::string digits;
    while (value != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

namespace detail {

namespace {

// A spare parser per thread, for the many small texts (records, state files). Parsers sized
// for larger texts, shards above all, are not kept: their buffers (about six bytes per byte of
// text) would stay with every worker thread long after the text.
constexpr std::size_t max_spare_parser_capacity = std::size_t{2} << 20;

thread_local std::unique_ptr<simdjson::ondemand::parser> spare_parser;

} // namespace

JsonState::JsonState() : parser(std::move(spare_parser)) {
    if (!parser) {
        parser = std::make_unique<simdjson::ondemand::parser>();
    }
}

JsonState::~JsonState() {
    if (parser && parser->capacity() <= max_spare_parser_capacity) {
        spare_parser = std::move(parser);
    }
}

std::string JsonState::located(std::string_view message, char const* at) const {
    char const* const begin = text.data();
    char const* const end = begin + text.size();
    if (at == nullptr || at > end || at < begin) {
        at = end;
    }
    std::size_t line = 1;
    char const* line_start = begin;
    for (char const* p = begin; p < at; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    auto const column = static_cast<std::size_t>(at - line_start) + 1;
    std::string result(message);
    result += " at line ";
    result += std::to_string(line);
    result += " column ";
    result += std::to_string(column);
    return result;
}

std::string JsonState::located_here(std::string_view message) {
    char const* at = nullptr;
    if (document.current_location().get(at) != simdjson::SUCCESS) {
        at = nullptr;
    }
    return located(message, at);
}

char const* JsonState::last_token_end() {
    char const* const begin = text.data();
    char const* at = begin + text.size();
    char const* here = nullptr;
    if (document.current_location().get(here) == simdjson::SUCCESS && here >= begin && here < at) {
        at = here;
    }
    while (at > begin && is_white_space(at[-1])) {
        --at;
    }
    return at > begin ? at - 1 : begin;
}

} // namespace detail

namespace {

// The byte at `at`, or 0 at or beyond the end of the text.
char byte_at(detail::JsonState const& state, char const* at) {
    char const* const end = state.text.data() + state.text.size();
    return (at != nullptr && at < end) ? *at : '\0';
}

bool at_end(detail::JsonState const& state, char const* at) {
    return at == nullptr || at >= state.text.data() + state.text.size();
}

// The last byte before `at` that is not white space, or 0.
char byte_before(detail::JsonState const& state, char const* at) {
    char const* const begin = state.text.data();
    char const* const end = begin + state.text.size();
    if (at == nullptr || at > end) {
        at = end;
    }
    while (at > begin && is_white_space(at[-1])) {
        --at;
    }
    return at > begin ? at[-1] : '\0';
}

char const* current_location(detail::JsonState& state) {
    char const* at = nullptr;
    if (state.document.current_location().get(at) != simdjson::SUCCESS) {
        return state.text.data() + state.text.size();
    }
    return at;
}

} // namespace

// JsonValue

char const* JsonValue::start() {
    if (root_scalar_) {
        std::string_view raw;
        if (state_->document.raw_json_token().get(raw) != simdjson::SUCCESS) {
            return nullptr;
        }
        return raw.data();
    }
    return value_.raw_json_token().data();
}

std::string_view JsonValue::token() {
    std::string_view raw;
    if (root_scalar_) {
        if (state_->document.raw_json_token().get(raw) != simdjson::SUCCESS) {
            return {};
        }
    } else {
        raw = value_.raw_json_token();
    }
    // The token runs up to the next one; simdjson counts only these four as white space.
    char const* const end = state_->text.data() + state_->text.size();
    if (raw.data() >= end) {
        return {};
    }
    raw = raw.substr(0,
                     std::min<std::size_t>(raw.size(), static_cast<std::size_t>(end - raw.data())));
    while (!raw.empty() && is_white_space(raw.back())) {
        raw.remove_suffix(1);
    }
    return raw;
}

std::string JsonValue::error(std::string_view message) {
    return state_->located(message, start());
}

std::string JsonValue::wrong_type(std::string_view expected) {
    auto const kind = kind_of_byte(byte_at(*state_, start()));
    std::string message = "invalid type: ";
    message += kind ? json_kind_name(*kind) : std::string_view("value");
    message += ", expected ";
    message += expected;
    return error(message);
}

std::expected<void, std::string> JsonValue::validate_scalar() {
    char const* const at = start();
    if (at_end(*state_, at)) {
        return std::unexpected(state_->located("EOF while parsing a value", at));
    }
    std::string_view const text = token();
    char const first = text.empty() ? '\0' : text.front();
    switch (first) {
    case '"': {
        std::string_view decoded;
        auto const code = root_scalar_ ? state_->document.get_string().get(decoded)
                                       : value_.get_string().get(decoded);
        if (code != simdjson::SUCCESS) {
            return std::unexpected(error("invalid string: bad escape or unpaired surrogate"));
        }
        return {};
    }
    case 't':
    case 'f':
    case 'n':
        if (text == "true" || text == "false" || text == "null") {
            return {};
        }
        return std::unexpected(error("expected value"));
    case ']':
    case '}':
        if (first == ']' && byte_before(*state_, at) == ',') {
            return std::unexpected(error("trailing comma"));
        }
        return std::unexpected(error("expected value"));
    default:
        if (first == '-' || is_digit(first)) {
            if (is_json_number(text)) {
                return {};
            }
            return std::unexpected(error("invalid number"));
        }
        return std::unexpected(error("expected value"));
    }
}

std::expected<JsonKind, std::string> JsonValue::kind() {
    char const* const at = start();
    if (at_end(*state_, at)) {
        return std::unexpected(state_->located("EOF while parsing a value", at));
    }
    if (auto kind = kind_of_byte(*at)) {
        return *kind;
    }
    if (auto valid = validate_scalar(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return std::unexpected(error("expected value"));
}

std::expected<void, std::string> JsonValue::enter(char opening, std::string_view expected) {
    if (root_scalar_ || byte_at(*state_, start()) != opening) {
        if (auto valid = discard(); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
        return std::unexpected(wrong_type(expected));
    }
    if (depth_ + 1 > max_json_depth) {
        return std::unexpected(error("recursion limit exceeded"));
    }
    return {};
}

std::expected<JsonArray, std::string> JsonValue::read_array(std::string_view expected) {
    if (auto entered = enter('[', expected); !entered) {
        return std::unexpected(std::move(entered.error()));
    }
    ondemand::array array;
    if (value_.get_array().get(array) != simdjson::SUCCESS) {
        char const* here = current_location(*state_);
        return std::unexpected(state_->located(
            at_end(*state_, here) ? "EOF while parsing a list" : "expected value", here));
    }
    return JsonArray(state_, array, depth_ + 1);
}

std::expected<JsonObject, std::string> JsonValue::read_object(std::string_view expected) {
    if (auto entered = enter('{', expected); !entered) {
        return std::unexpected(std::move(entered.error()));
    }
    ondemand::object object;
    if (value_.get_object().get(object) != simdjson::SUCCESS) {
        char const* here = current_location(*state_);
        return std::unexpected(state_->located(
            at_end(*state_, here) ? "EOF while parsing an object" : "key must be a string", here));
    }
    return JsonObject(state_, object, depth_ + 1);
}

std::expected<std::uint64_t, std::string> JsonValue::read_unsigned(std::string_view width,
                                                                   std::uint64_t max) {
    if (!root_scalar_) {
        std::uint64_t number = 0;
        if (value_.get_uint64().get(number) == simdjson::SUCCESS && number <= max) {
            return number;
        }
    }
    char const first = byte_at(*state_, start());
    if (first == '[' || first == '{') {
        if (auto valid = discard(); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
        return std::unexpected(wrong_type(width));
    }
    if (auto valid = validate_scalar(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    std::string_view const text = token();
    if (kind_of_byte(first) != JsonKind::number) {
        return std::unexpected(wrong_type(width));
    }
    std::string message;
    if (text.find_first_of(".eE") != std::string_view::npos) {
        message = "invalid type: floating point `";
    } else if (text.front() == '-') {
        message = "invalid value: integer `";
    } else if (root_scalar_) {
        // A root scalar is read from its token.
        std::uint64_t number = 0;
        bool overflow = false;
        for (char c : text) {
            auto const digit = static_cast<std::uint64_t>(c - '0');
            if (number > (max - digit) / 10) {
                overflow = true;
                break;
            }
            number = number * 10 + digit;
        }
        if (!overflow) {
            return number;
        }
        message = "invalid value: integer `";
    } else {
        message = "invalid value: integer `";
    }
    message += text;
    message += "`, expected ";
    message += width;
    return std::unexpected(error(message));
}

std::expected<std::uint32_t, std::string> JsonValue::read_u32() {
    auto number = read_unsigned("u32", UINT32_MAX);
    if (!number) {
        return std::unexpected(std::move(number.error()));
    }
    return static_cast<std::uint32_t>(*number);
}

std::expected<std::uint64_t, std::string> JsonValue::read_u64() {
    return read_unsigned("u64", UINT64_MAX);
}

std::expected<Uint128, std::string> JsonValue::read_u128() {
    if (!root_scalar_) {
        std::uint64_t number = 0;
        if (value_.get_uint64().get(number) == simdjson::SUCCESS) {
            return number;
        }
    }
    std::string_view const text = token();
    if (is_plain_unsigned(text)) {
        // Beyond 64 bits: the digits are read here. The value stays unconsumed in simdjson's
        // view, which passes over it when the enclosing array or object moves on.
        Uint128 number = 0;
        Uint128 const max = ~Uint128{0};
        for (char c : text) {
            auto const digit = static_cast<Uint128>(c - '0');
            if (number > (max - digit) / 10) {
                std::string message = "invalid value: integer `";
                message += text;
                message += "`, expected u128";
                return std::unexpected(error(message));
            }
            number = number * 10 + digit;
        }
        return number;
    }
    auto result = read_unsigned("u128", UINT64_MAX);
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return *result;
}

std::expected<std::string_view, std::string> JsonValue::read_text_view() {
    std::string_view text;
    auto const code =
        root_scalar_ ? state_->document.get_string().get(text) : value_.get_string().get(text);
    if (code == simdjson::SUCCESS) {
        return text;
    }
    if (code == simdjson::INCORRECT_TYPE) {
        if (auto valid = discard(); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
        return std::unexpected(wrong_type("a string"));
    }
    return std::unexpected(error("invalid string: bad escape or unpaired surrogate"));
}

std::expected<std::string, std::string> JsonValue::read_text() {
    auto text = read_text_view();
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return std::string(*text);
}

std::expected<void, std::string> JsonValue::discard() {
    char const first = byte_at(*state_, start());
    if (!root_scalar_ && first == '[') {
        auto array = read_array("a sequence");
        if (!array) {
            return std::unexpected(std::move(array.error()));
        }
        while (true) {
            auto element = array->next();
            if (!element) {
                return std::unexpected(std::move(element.error()));
            }
            if (!*element) {
                return {};
            }
            if (auto valid = (*element)->discard(); !valid) {
                return valid;
            }
        }
    }
    if (!root_scalar_ && first == '{') {
        auto object = read_object("a map");
        if (!object) {
            return std::unexpected(std::move(object.error()));
        }
        while (true) {
            auto key = object->next_key();
            if (!key) {
                return std::unexpected(std::move(key.error()));
            }
            if (!*key) {
                return {};
            }
            if (auto valid = object->value().discard(); !valid) {
                return valid;
            }
        }
    }
    return validate_scalar();
}

// JsonArray

JsonArray::JsonArray(detail::JsonState* state, ondemand::array array, int depth)
    : state_(state), depth_(depth) {
    // begin() of a started array cannot fail: any error surfaces at the first element.
    (void)array.begin().get(iterator_);
}

std::expected<std::optional<JsonValue>, std::string> JsonArray::next() {
    if (closed_) {
        return std::nullopt;
    }
    if (started_) {
        if (element_at_ != nullptr && current_location(*state_) == element_at_) {
            if (auto valid = JsonValue(state_, element_, depth_).discard(); !valid) {
                return std::unexpected(std::move(valid.error()));
            }
        }
        ++iterator_;
    }
    started_ = true;
    if (!(iterator_ != iterator_)) {
        closed_ = true;
        close_at_ = state_->last_token_end();
        return std::nullopt;
    }
    ondemand::value element;
    if ((*iterator_).get(element) != simdjson::SUCCESS) {
        char const* here = current_location(*state_);
        return std::unexpected(state_->located(
            at_end(*state_, here) ? "EOF while parsing a list" : "expected `,` or `]`", here));
    }
    ++count_;
    element_ = element;
    element_at_ = element_.raw_json_token().data();
    return JsonValue(state_, element, depth_);
}

std::expected<void, std::string> JsonArray::close() {
    auto element = next();
    if (!element) {
        return std::unexpected(std::move(element.error()));
    }
    if (*element) {
        // A closing bracket right after a comma is no further element: say what is wrong.
        if (*element_at_ == ']' && byte_before(*state_, element_at_) == ',') {
            return std::unexpected((*element)->error("trailing comma"));
        }
        return std::unexpected((*element)->error("trailing characters"));
    }
    return {};
}

std::string JsonArray::error(std::string_view message) {
    return closed_ ? state_->located(message, close_at_) : state_->located_here(message);
}

// JsonObject

JsonObject::JsonObject(detail::JsonState* state, ondemand::object object, int depth)
    : state_(state), depth_(depth) {
    (void)object.begin().get(iterator_);
}

std::expected<std::optional<std::string_view>, std::string> JsonObject::next_key() {
    if (closed_) {
        return std::nullopt;
    }
    if (started_) {
        if (value_at_ != nullptr && current_location(*state_) == value_at_) {
            if (auto valid = value().discard(); !valid) {
                return std::unexpected(std::move(valid.error()));
            }
        }
        ++iterator_;
    }
    started_ = true;
    if (!(iterator_ != iterator_)) {
        closed_ = true;
        close_at_ = state_->last_token_end();
        return std::nullopt;
    }
    char const* const before = current_location(*state_);
    if ((*iterator_).get(field_) != simdjson::SUCCESS) {
        // The failing token tells which step failed: before the key (the separator after the
        // previous value), the key itself, or the colon after it.
        char const* const failed = current_location(*state_);
        char const* const end = state_->text.data() + state_->text.size();
        if (at_end(*state_, failed) || failed >= end) {
            return std::unexpected(state_->located("EOF while parsing an object", failed));
        }
        std::string_view message;
        if (failed < before) {
            message = "expected `,` or `}`";
        } else if (failed == before) {
            message = (*failed == '}' && byte_before(*state_, failed) == ',')
                          ? "trailing comma"
                          : "key must be a string";
        } else {
            message = "expected `:`";
        }
        return std::unexpected(state_->located(message, failed));
    }
    key_at_ = reinterpret_cast<char const*>(field_.key().raw()) - 1;
    std::string_view key;
    if (field_.unescaped_key().get(key) != simdjson::SUCCESS) {
        return std::unexpected(
            state_->located("invalid string: bad escape or unpaired surrogate", key_at_));
    }
    value_at_ = field_.value().raw_json_token().data();
    return key;
}

JsonValue JsonObject::value() {
    return JsonValue(state_, field_.value(), depth_);
}

std::string JsonObject::error(std::string_view message) {
    if (closed_) {
        return state_->located(message, close_at_);
    }
    if (key_at_ != nullptr) {
        return state_->located(message, key_at_);
    }
    return state_->located_here(message);
}

// JsonDocument

JsonDocument::JsonDocument(std::string_view text) : state_(std::make_unique<detail::JsonState>()) {
    state_->buffer.reserve(text.size() + json_padding);
    state_->buffer.assign(text);
    state_->buffer.resize(text.size() + json_padding, ' ');
    state_->text = std::string_view(state_->buffer).substr(0, text.size());
}

JsonDocument::JsonDocument(std::string&& text) : state_(std::make_unique<detail::JsonState>()) {
    auto const size = text.size();
    state_->buffer = std::move(text);
    state_->buffer.resize(size + json_padding, ' ');
    state_->text = std::string_view(state_->buffer).substr(0, size);
}

std::expected<JsonValue, std::string> JsonDocument::root() {
    auto& state = *state_;
    if (rooted_) {
        return std::unexpected(state.located("the root value was already taken", nullptr));
    }
    rooted_ = true;
    std::string_view const text = state.text;
    // A byte-order mark is not white space: the text must start with a value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(state.located("expected value", text.data()));
    }
    auto const code = state.parser
                          ->iterate(simdjson::padded_string_view(
                              state.text.data(), state.text.size(), state.buffer.size()))
                          .get(state.document);
    if (code != simdjson::SUCCESS) {
        switch (code) {
        case simdjson::EMPTY:
            return std::unexpected(state.located("EOF while parsing a value", nullptr));
        case simdjson::UTF8_ERROR:
            return std::unexpected(
                state.located("invalid UTF-8", text.data() + first_invalid_utf8(text)));
        case simdjson::UNESCAPED_CHARS:
            return std::unexpected(state.located("control character in string",
                                                 text.data() + first_unescaped_control(text)));
        case simdjson::UNCLOSED_STRING:
            return std::unexpected(state.located("EOF while parsing a string", nullptr));
        case simdjson::CAPACITY:
            return std::unexpected(state.located("document too large", text.data()));
        default:
            return std::unexpected(state.located(simdjson::error_message(code), text.data()));
        }
    }
    std::string_view raw;
    if (state.document.raw_json_token().get(raw) != simdjson::SUCCESS) {
        return std::unexpected(state.located("EOF while parsing a value", nullptr));
    }
    char const first = raw.empty() ? '\0' : raw.front();
    if (first == '[' || first == '{') {
        ondemand::value value;
        if (state.document.get_value().get(value) != simdjson::SUCCESS) {
            return std::unexpected(state.located("expected value", raw.data()));
        }
        return JsonValue(&state, value, 0);
    }
    return JsonValue(&state);
}

std::size_t JsonDocument::position() {
    return static_cast<std::size_t>(current_location(*state_) - state_->text.data());
}

std::expected<void, std::string> JsonDocument::finish() {
    auto& state = *state_;
    std::string_view raw;
    char const* const end = state.text.data() + state.text.size();
    if (state.document.raw_json_token().get(raw) == simdjson::SUCCESS && !raw.empty() &&
        raw.front() != '[' && raw.front() != '{') {
        // A root scalar: its token reaches up to the next one, if any.
        char const* const after = raw.data() + raw.size();
        if (after < end) {
            return std::unexpected(state.located("trailing characters", after));
        }
        return {};
    }
    char const* here = nullptr;
    if (state.document.current_location().get(here) == simdjson::SUCCESS) {
        return std::unexpected(state.located("trailing characters", here));
    }
    return {};
}

} // namespace zopack
