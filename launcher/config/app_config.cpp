/*
 * Turns the build settings into the launcher's configuration and package identity, and holds the
 * semantic-version parser and ordering. The version text is copied into the configuration
 * unparsed; only the package identity runs it through the parser and can therefore fail. The
 * updater's address is stored as a template and filled in separately with the target and the
 * processor chosen by the preprocessor. Apart from the configuration handed to the test override,
 * the functions work on their arguments and constants alone and share no changing state.
 */
#include "config/app_config.hpp"

#include <zarvo/build_settings.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>

namespace zarvo {
namespace {

// `from` must not be empty, or the search would match at every position and never end. The search
// resumes after the inserted text, so a replacement that contains `from` is not expanded again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
}

// Takes "0" and "10" but not "", "01", "+1" or "1a". A number beyond 64 bits makes from_chars
// report an error and is refused too, not wrapped.
std::optional<std::uint64_t> version_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Dot-separated, non-empty parts of ASCII letters, digits and "-". "rc.1" passes; "rc..1" and
// "rc." fail, the latter because the part after the last dot is empty.
bool valid_identifiers(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t const dot = text.find('.', start);
        // Without a further dot the length is huge, and substr cuts it to what remains.
        std::string_view const part = text.substr(start, dot - start);
        if (part.empty()) {
            return false;
        }
        for (char character : part) {
            bool const allowed = (character >= '0' && character <= '9') ||
                                 (character >= 'a' && character <= 'z') ||
                                 (character >= 'A' && character <= 'Z') || character == '-';
            if (!allowed) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

} // namespace

std::string_view updater_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::string site_origin() {
    return "https://" + std::string(build_settings::site_host);
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    auto const refuse = [&] {
        return std::unexpected("version " + std::string(text) + ": not a semantic version");
    };
    SemanticVersion version;
    std::string_view rest = text;
    // The build part comes off first because it may itself hold a "-": in "1.2.3+a-b" the build is
    // "a-b" and there is no pre-release. A bare "+" at the end leaves an empty build, which is
    // refused.
    if (std::size_t const plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(version.build)) {
            return refuse();
        }
        rest = rest.substr(0, plus);
    }
    // Splits at the first "-", so "1.0.0-rc-1" has the pre-release "rc-1".
    if (std::size_t const dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(version.pre_release)) {
            return refuse();
        }
        rest = rest.substr(0, dash);
    }
    std::size_t const first = rest.find('.');
    std::size_t const second =
        first == std::string_view::npos ? std::string_view::npos : rest.find('.', first + 1);
    if (second == std::string_view::npos) {
        return refuse();
    }
    auto const major = version_number(rest.substr(0, first));
    auto const minor = version_number(rest.substr(first + 1, second - first - 1));
    auto const patch = version_number(rest.substr(second + 1));
    if (!major || !minor || !patch) {
        return refuse();
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Numeric identifiers are compared as text, never converted, so their length has no limit: "007"
// against "10" becomes "7" against "10", and the shorter one is less. The strip leaves at least
// one digit, so "000" becomes "0".
std::strong_ordering compare_identifiers(std::string_view left, std::string_view right) {
    bool const left_numeric = all_digits(left);
    bool const right_numeric = all_digits(right);
    if (left_numeric && right_numeric) {
        // Without leading zeros (the parser refuses none here, so strip them): the longer number
        // is the larger, equal lengths compare digit by digit.
        left.remove_prefix(std::min(left.find_first_not_of('0'), left.size() - 1));
        right.remove_prefix(std::min(right.find_first_not_of('0'), right.size() - 1));
        if (left.size() != right.size()) {
            return left.size() <=> right.size();
        }
        return left.compare(right) <=> 0;
    }
    if (left_numeric != right_numeric) {
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return left.compare(right) <=> 0;
}

} // namespace

// Build metadata takes no part, so "1.0.0+a" and "1.0.0+b" come out equal here although operator==
// tells them apart.
std::strong_ordering compare_versions(SemanticVersion const& left, SemanticVersion const& right) {
    if (auto const order = std::tie(left.major, left.minor, left.patch) <=>
                           std::tie(right.major, right.minor, right.patch);
        order != 0) {
        return order;
    }
    if (left.pre_release.empty() || right.pre_release.empty()) {
        // A release sorts after every pre-release of it.
        return left.pre_release.empty() <=> right.pre_release.empty();
    }
    std::string_view left_rest = left.pre_release;
    std::string_view right_rest = right.pre_release;
    // An empty rest marks the end of a list. That is unambiguous for parsed versions, since the
    // parser refuses empty identifiers.
    while (!left_rest.empty() && !right_rest.empty()) {
        std::size_t const left_dot = left_rest.find('.');
        std::size_t const right_dot = right_rest.find('.');
        if (auto const order =
                compare_identifiers(left_rest.substr(0, left_dot), right_rest.substr(0, right_dot));
            order != 0) {
            return order;
        }
        left_rest = left_dot == std::string_view::npos ? std::string_view{}
                                                       : left_rest.substr(left_dot + 1);
        right_rest = right_dot == std::string_view::npos ? std::string_view{}
                                                         : right_rest.substr(right_dot + 1);
    }
    // All shared identifiers were equal, so the side with some left is the larger: "rc.1" sorts
    // before "rc.1.1", and two used-up lists are equal.
    return !left_rest.empty() <=> !right_rest.empty();
}

std::string updater_endpoint_template() {
    std::string base(build_settings::content_base);
    // Drops every trailing "/" of the base, so the join below has exactly one.
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + "/launcher/{{target}}-{{arch}}.json";
}

// A text without placeholders comes back unchanged, so a fixed address works as well as a
// template.
std::string expand_updater_endpoint(std::string_view endpoint) {
    std::string text(endpoint);
    replace_all(text, "{{target}}", updater_target);
    replace_all(text, "{{arch}}", updater_arch());
    return text;
}

AppConfig builtin_config() {
    AppConfig config;
    config.product_name = std::string(app_product_name);
    config.version = std::string(app_version());
    config.identifier = std::string(build_settings::app_id);
    config.frontend_dist = "../ui";
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    // array() keeps this a list even with a single address; the override below writes the same
    // shape.
    updater["endpoints"] = nlohmann::ordered_json::array({updater_endpoint_template()});
    updater["pubkey"] = std::string(build_settings::minisign_public_key);
    // nlohmann reads a braced list of string-keyed pairs as an object, so this is {"installMode":
    // "passive"}.
    updater["windows"] = {{"installMode", "passive"}};
    config.plugins["updater"] = std::move(updater);
    return config;
}

std::expected<PackageIdentity, std::string> builtin_package() {
    auto version = parse_semantic_version(app_version());
    if (!version) {
        return std::unexpected(version.error());
    }
    return PackageIdentity{std::string(app_product_name),
                           *version,
                           {},
                           std::string(app_description),
                           std::string(app_package_name)};
}

// Changes only the object it is given, so it has to run before the configuration is copied for
// others; run() calls it before it fills launcher->config. "pubkey" and "windows" keep their
// values, and without an updater object nothing is added.
bool override_update_endpoint(AppConfig& config, std::string_view endpoint) {
    auto const found = config.plugins.find("updater");
    if (found == config.plugins.end() || !found->is_object()) {
        return false;
    }
    (*found)["endpoints"] = nlohmann::ordered_json::array({std::string(endpoint)});
    (*found)["dangerousInsecureTransportProtocol"] = true;
    return true;
}

} // namespace zarvo
