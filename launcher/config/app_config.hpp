#pragma once

// The launcher's built-in configuration: product identity, the page folder, the icons, the
// self-updater's record and the package identity. Fixed when the program is built; nothing of it
// is read from disk at run time. Plain values: safe from any thread once built.

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

inline constexpr std::string_view app_product_name = "Zarvo Online";
// The build setting ZARVO_VERSION ("0.2.0" unless the build names another), defined in a
// generated source of its own so that a test build can link a copy of the program at another
// version.
std::string_view app_version();
inline constexpr std::string_view app_description = "Zarvo Online launcher and patcher";
inline constexpr std::string_view app_package_name = "zarvo-launcher";

// The self-updater's operating system and the processor this program was built for, as the
// release file names them ("linux-x86_64.json").
inline constexpr std::string_view updater_target = "linux";
std::string_view updater_arch();

// "https://" and the built-in game site host, no path, no trailing "/".
std::string site_origin();

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release; // after "-", empty when none
    std::string build;       // after "+", empty when none

    bool operator==(SemanticVersion const&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros. Error
// "version <text>: not a semantic version".
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Semantic-version precedence: numbers compare as numbers (0.2.0 < 0.2.1 < 0.10.0), a
// pre-release sorts before its release, pre-release identifiers compare one by one (numeric ones
// as numbers and below alphanumeric ones, those in ASCII order; fewer identifiers sort first when
// the rest are equal), and build metadata is ignored.
std::strong_ordering compare_versions(SemanticVersion const& left, SemanticVersion const& right);

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;    // reverse-domain, names the per-user folders
    std::string frontend_dist; // the page folder, relative to launcher/config/
    std::vector<std::string> icons;
    // Per-service settings by service name; "updater" holds "endpoints" (list of address
    // templates with {{target}} and {{arch}}), "pubkey" (the minisign public-key text) and
    // "windows" ({"installMode": "passive"}).
    nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
};

// The release-file template: the built-in content base joined with
// "launcher/{{target}}-{{arch}}.json".
std::string updater_endpoint_template();

// `endpoint` with {{target}} and {{arch}} replaced by this program's target and processor.
std::string expand_updater_endpoint(std::string_view endpoint);

// The configuration with the built-in values; the updater record under plugins["updater"].
AppConfig builtin_config();

// The package identity; an error only when the built-in version does not parse.
std::expected<PackageIdentity, std::string> builtin_package();

// Test override of the update endpoint: when plugins holds an object under "updater", its
// "endpoints" become [endpoint] and "dangerousInsecureTransportProtocol" true (plain HTTP
// allowed). Returns whether the record was changed.
bool override_update_endpoint(AppConfig& config, std::string_view endpoint);

} // namespace zarvo
