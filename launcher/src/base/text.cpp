/*
 * Works on plain bytes, without any locale. One decoder, sequence_length, decides what well-formed
 * UTF-8 is for both the validity check and the lossy copy: a positive result is a length to
 * accept, a negative one the count of bytes to replace. Trimming and the ASCII comparisons do not
 * depend on it.
 */
#include "base/text.hpp"

#include <cstddef>

namespace zarvo {
namespace {

// The length of the well-formed UTF-8 sequence at `position`, or of its maximal ill-formed
// subpart as a negative number (at least one byte).
int sequence_length(std::string_view text, std::size_t position) {
    auto const byte = [&](std::size_t index) {
        return static_cast<unsigned char>(text[position + index]);
    };
    unsigned char const lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte carries the narrowed bounds: after E0 anything below A0 would be an
        // overlong form, and after ED anything above 9F a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Likewise F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;
    }
    std::size_t const available = text.size() - position;
    for (int index = 1; index < length; ++index) {
        if (static_cast<std::size_t>(index) >= available) {
            return -index;
        }
        unsigned char const next = byte(static_cast<std::size_t>(index));
        unsigned char const next_low = index == 1 ? low : 0x80;
        unsigned char const next_high = index == 1 ? high : 0xBF;
        if (next < next_low || next > next_high) {
            // The bytes accepted before the bad one form the ill-formed part; the bad byte itself
            // is read again as a lead. E2 82 41 gives -2, then 41 stands as "A".
            return -index;
        }
    }
    return length;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size()) {
        int const length = sequence_length(text, position);
        if (length < 0) {
            return false;
        }
        position += static_cast<std::size_t>(length);
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string result;
    // Only a first guess: a single bad byte grows to the three of U+FFFD.
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        int const length = sequence_length(text, position);
        if (length > 0) {
            result.append(text.substr(position, static_cast<std::size_t>(length)));
            position += static_cast<std::size_t>(length);
        } else {
            result.append("\xEF\xBF\xBD");
            position += static_cast<std::size_t>(-length);
        }
    }
    return result;
}

std::string_view trim(std::string_view text, std::string_view characters) {
    auto const first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) {
        // Also taken for empty text; past this point a kept character exists, so find_last_not_of
        // cannot fail.
        return {};
    }
    auto const last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

char ascii_lower(char character) {
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a')
                                                : character;
}

std::string ascii_lower(std::string_view text) {
    std::string result(text);
    for (char& character : result) {
        character = ascii_lower(character);
    }
    return result;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Equal sizes keep b[index] in range below.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t index = 0; index < a.size(); ++index) {
        if (ascii_lower(a[index]) != ascii_lower(b[index])) {
            return false;
        }
    }
    return true;
}

} // namespace zarvo
