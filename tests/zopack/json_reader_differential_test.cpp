// The JSON reader accepts exactly the texts that a second, independent strict reader
// (nlohmann-json's parser) accepts, over many small random changes of valid documents. The
// only difference by design: a leading byte-order mark, which nlohmann skips and we refuse.

#include <zopack/json_reader.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace {

std::expected<void, std::string> read_everything(zopack::JsonValue& value) {
    auto kind = value.kind();
    if (!kind) {
        return std::unexpected(kind.error());
    }
    if (*kind == zopack::JsonKind::array) {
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
    if (*kind == zopack::JsonKind::object) {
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
            auto inner_value = object->value();
            if (auto inner = read_everything(inner_value); !inner) {
                return inner;
            }
        }
    }
    if (*kind == zopack::JsonKind::string) {
        auto text = value.read_text_view();
        if (!text) {
            return std::unexpected(text.error());
        }
        return {};
    }
    return value.discard();
}

// Reads with the typed readers where it can, and by discarding the whole root otherwise, so both
// paths meet every input.
bool ours(std::string const& text, bool discard_root) {
    auto result = zopack::read_json_text(
        text, [&](zopack::JsonValue& root) -> std::expected<int, std::string> {
            auto read = discard_root ? root.discard() : read_everything(root);
            if (!read) {
                return std::unexpected(read.error());
            }
            return 0;
        });
    if (!result) {
        // Every refusal carries its position.
        EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    }
    return result.has_value();
}

// What nlohmann makes of the text: valid, invalid, or unknown when it stops at a number beyond
// the range of a double (a limit of its number type, not of JSON, found before the rest of the
// text is checked).
enum class Verdict { valid, invalid, unknown };

Verdict theirs(std::string const& text) {
    try {
        auto const parsed = nlohmann::json::parse(text);
        (void)parsed;
        return Verdict::valid;
    } catch (nlohmann::json::out_of_range const& error) {
        return error.id == 406 ? Verdict::unknown : Verdict::invalid;
    } catch (nlohmann::json::exception const&) {
        return Verdict::invalid;
    }
}

std::string const seeds[] = {
    R"({"format":3,"seq":18446744073709551615,"build":"b\u00e9\n","dirs":{"ui/x":"v1","ui":""},)"
    R"("packs":{"a":[10,"00ff","maps"]},"shards":[["0123",2]],"groups":["maps","maps"],"maps":{}})",
    R"([["ui/a.txt","base",0,5,"00112233445566778899aabbccddeeff","f","v1","",0,0,""]])",
    R"({"p":[1,340282366920938463463374607431768211455],"q":[0,-0.5e-3],"r":[true,false,null]})",
    R"(["\ud83d\ude00","\"\\\/\b\f\n\r\t",[],{},[[{}]],{"":{"":[]}}])",
};

char const alphabet[] = "{}[]:,\"\\ \t\n\r0123456789-+.eEtrufalsn/ux\x01\x7f\xc3\xa9\xff";

TEST(JsonDifferentialTest, AcceptsWhatAStrictValidatorAccepts) {
    std::mt19937 random(20270101);
    int accepted = 0;
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[random() % std::size(seeds)];
        int const changes = 1 + static_cast<int>(random() % 4);
        for (int c = 0; c < changes; ++c) {
            std::size_t const at = random() % (text.size() + 1);
            char const byte = alphabet[random() % (sizeof alphabet - 1)];
            switch (random() % 3) {
            case 0:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
                break;
            case 1:
                if (at < text.size()) {
                    text.erase(at, 1);
                }
                break;
            default:
                if (at < text.size()) {
                    text[at] = byte;
                }
                break;
            }
        }
        if (text.starts_with("\xEF\xBB\xBF")) {
            continue;
        }
        Verdict const verdict = theirs(text);
        if (verdict == Verdict::unknown) {
            continue;
        }
        bool const expected = verdict == Verdict::valid;
        ASSERT_EQ(ours(text, false), expected) << text;
        ASSERT_EQ(ours(text, true), expected) << text;
        (expected ? accepted : refused) += 1;
    }
    // Both kinds of outcome were met often enough to mean something.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
}

} // namespace
