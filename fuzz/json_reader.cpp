// The JSON pull reader over any bytes, read two ways (every value taken apart with the typed
// readers, and the root discarded whole). Both must agree with each other and with nlohmann's
// strict parser, apart from the differences by design: a byte-order mark (refused here), nesting
// beyond max_json_depth (refused here) and numbers beyond a double (which stop nlohmann early).
// nlohmann also takes a NUL byte for the end of the input, so texts with one are left out of the
// comparison.

#include <zopack/json_reader.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::expected<void, std::string> read_everything(zopack::JsonValue& value) {
    auto kind = value.kind();
    if (!kind) {
        return std::unexpected(kind.error());
    }
    switch (*kind) {
    case zopack::JsonKind::array: {
        auto array = value.read_array("a list");
        if (!array) {
            return std::unexpected(array.error());
        }
        while (true) {
            auto element = array->next();
            if (!element) {
                return std::unexpected(element.error());
            }
            if (!*element) {
                return {};
            }
            if (auto inner = read_everything(**element); !inner) {
                return inner;
            }
        }
    }
    case zopack::JsonKind::object: {
        auto object = value.read_object("a map");
        if (!object) {
            return std::unexpected(object.error());
        }
        while (true) {
            auto key = object->next_key();
            if (!key) {
                return std::unexpected(key.error());
            }
            if (!*key) {
                return {};
            }
            // Every other member is left unread, which the object must discard and validate.
            if ((*key)->size() % 2 == 0) {
                auto inner_value = object->value();
                if (auto inner = read_everything(inner_value); !inner) {
                    return inner;
                }
            }
        }
    }
    case zopack::JsonKind::string: {
        auto text = value.read_text_view();
        if (!text) {
            return std::unexpected(text.error());
        }
        return {};
    }
    case zopack::JsonKind::number:
        if (auto number = value.read_u128(); number) {
            return {};
        }
        return value.discard();
    default:
        return value.discard();
    }
}

bool ours(std::string_view text, bool discard_root) {
    auto result = zopack::read_json_text(
        text, [&](zopack::JsonValue& root) -> std::expected<int, std::string> {
            auto read = discard_root ? root.discard() : read_everything(root);
            if (!read) {
                return std::unexpected(read.error());
            }
            return 0;
        });
    if (!result && result.error().find(" at line ") == std::string::npos) {
        std::abort(); // every refusal must say where
    }
    return result.has_value();
}

// The deepest nesting of brackets outside strings (meaningful for texts that parse).
int nesting(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        char const byte = text[index];
        if (in_string) {
            if (byte == '\\') {
                ++index;
            } else if (byte == '"') {
                in_string = false;
            }
        } else if (byte == '"') {
            in_string = true;
        } else if (byte == '[' || byte == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (byte == ']' || byte == '}') {
            --depth;
        }
    }
    return deepest;
}

enum class Verdict { valid, invalid, unknown };

Verdict theirs(std::string_view text) {
    try {
        (void)nlohmann::json::parse(text);
        return Verdict::valid;
    } catch (nlohmann::json::out_of_range const& error) {
        return error.id == 406 ? Verdict::unknown : Verdict::invalid;
    } catch (nlohmann::json::exception const&) {
        return Verdict::invalid;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    bool const typed = ours(text, false);
    bool const discarded = ours(text, true);
    if (typed != discarded) {
        std::abort();
    }
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
        nesting(text) > zopack::max_json_depth) {
        return 0;
    }
    Verdict const verdict = theirs(text);
    if (verdict != Verdict::unknown && typed != (verdict == Verdict::valid)) {
        std::abort();
    }
    return 0;
}
