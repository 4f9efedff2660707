#pragma once

// Names for the cases of parameterised tests whose inputs are raw bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvo::testing {

// A readable, CTest-safe name of a case's input: printable ASCII kept, other bytes as \xNN, long
// inputs cut; the byte count keeps names apart.
inline std::string printable(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    std::string_view const shown = text.substr(0, 60);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        char const c = shown[i];
        auto const byte = static_cast<unsigned char>(c);
        // "]=" could close CMake's bracket argument around the name.
        bool const closes_bracket = c == ']' && i + 1 < shown.size() && shown[i + 1] == '=';
        if (c == ' ') {
            out.push_back('_');
        } else if (byte >= 0x21 && byte < 0x7f && c != '\\' && c != ';' && c != '#' &&
                   !closes_bracket) {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 15]);
        }
    }
    return out + "_(" + std::to_string(text.size()) + "_bytes)";
}

} // namespace zarvo::testing
