// The filter that takes the high-detail variants out of a map's JSON, over any body. A body it
// changes must come back as a JSON object without the root's "bg"."hd", and filtering again must
// change nothing.

#include "game/answers.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const body(reinterpret_cast<char const*>(data), size);
    std::string const stripped = zarvo::game::strip_hd_variants(body);
    if (stripped == body) {
        return 0;
    }
    auto const document = nlohmann::json::parse(stripped, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) {
        std::abort();
    }
    if (auto const bg = document.find("bg");
        bg != document.end() && bg->is_object() && bg->contains("hd")) {
        std::abort();
    }
    if (zarvo::game::strip_hd_variants(stripped) != stripped) {
        std::abort();
    }
    return 0;
}
