// The signature check over any key text, signature text and trusted comment. The first byte picks
// what is mutated: the key text, the signature text, the trusted comment of a signature that is
// otherwise right, or all three with the data. A signature made by our own key with a comment of
// one line must check; one over other data must not.

#include "support/fuzz_signing.hpp"

#include <zopack/minisign.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::uint8_t const mode = input.ConsumeIntegral<std::uint8_t>() % 4;
    std::vector<std::uint8_t> const signed_data = {'z', 'a', 'r', 'v', 'o'};
    std::string const& key = zarvo::fuzzing::public_key_text();
    switch (mode) {
    case 0: {
        std::string const key_text = input.ConsumeRemainingBytesAsString();
        (void)zopack::decode_base64_text(key_text);
        (void)zopack::verify_minisign(key_text, signed_data,
                                      zarvo::fuzzing::sign(signed_data, "timestamp:1"));
        break;
    }
    case 1: {
        std::string const signature = input.ConsumeRemainingBytesAsString();
        (void)zopack::verify_minisign(key, signed_data, signature);
        break;
    }
    case 2: {
        std::string const comment = input.ConsumeRemainingBytesAsString();
        std::string const signature = zarvo::fuzzing::sign(signed_data, comment);
        bool const one_line = comment.find('\n') == std::string::npos && !comment.ends_with('\r');
        auto const checked = zopack::verify_minisign(key, signed_data, signature);
        if (one_line != checked.has_value()) {
            std::abort();
        }
        std::vector<std::uint8_t> other = signed_data;
        other.back() ^= 1;
        if (zopack::verify_minisign(key, other, signature)) {
            std::abort();
        }
        break;
    }
    default: {
        std::string const key_text = input.ConsumeRandomLengthString(256);
        std::string const signature = input.ConsumeRandomLengthString(512);
        std::vector<std::uint8_t> const bytes = input.ConsumeRemainingBytes<std::uint8_t>();
        (void)zopack::verify_minisign(key_text, bytes, signature);
        break;
    }
    }
    return 0;
}
