#pragma once

// The updater service of the self-update: the release check, and the download, signature check
// and installation of a found release.
//
// The release record, at the update endpoint (the template "<content base>/launcher/
// {{target}}-{{arch}}.json" filled with "linux" and the processor), is a JSON object:
//   "version"   the release's semantic version (text)
//   "url"       the package's address: absolute, or relative to the record's own address
//   "size"      the package's length in bytes (integer)
//   "signature" the whole minisign signature file of the package (text); its trusted comment,
//               which the signature covers, names the version among its words
//               ("zarvo-launcher 0.3.0 linux-x86_64"), so that an old signed package cannot be
//               handed out under a newer record
// Other keys are ignored. The package (self_update_package.hpp) is checked whole against the one
// built-in public key before a byte of it is unpacked; a package that does not check is dropped
// and never written anywhere.
//
// Addresses must be https, unless the settings allow plain HTTP (test mode's endpoint override).
// Every call blocks; an `Updater` is immutable once made and safe to use from any thread.

#include "app/self_update_install.hpp"
#include "config/app_config.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The largest package the updater downloads.
inline constexpr std::uint64_t release_package_limit = 512ull * 1024 * 1024;

struct UpdaterSettings {
    std::vector<std::string> endpoints; // tried in order; {{target}} and {{arch}} filled in
    std::string public_key;             // base64 of the whole minisign public-key file
    bool allow_plain_http = false;      // "dangerousInsecureTransportProtocol"
};

// The "updater" record of the configuration's per-service settings. Errors: "no updater
// settings", "the updater settings have no endpoint", "the updater settings have no public key".
std::expected<UpdaterSettings, std::string>
read_updater_settings(nlohmann::ordered_json const& plugins);

struct Release {
    std::string version_text;
    SemanticVersion version;
    std::string package_url; // absolute
    std::uint64_t size = 0;
    std::string signature;
};

// Parses a release record fetched from `record_url`. Errors begin with "release record: ".
std::expected<Release, std::string> read_release_record(std::string_view json,
                                                        std::string_view record_url);

// `reference` resolved against `base`: an absolute http(s) address stays as it is, "/path" keeps
// the base's origin, anything else replaces the base's last path segment.
std::string resolve_url(std::string_view base, std::string_view reference);

class Updater {
public:
    // Errors: those of `read_updater_settings`, a running version that is not semantic, an
    // endpoint that is not https while plain HTTP is not allowed.
    static std::expected<Updater, std::string> create(nlohmann::ordered_json const& plugins,
                                                      net::HttpClient http,
                                                      std::string_view running_version,
                                                      InstallTarget target);

    // A release newer than the running program, none (also for an equal or older one), or the
    // error text of the endpoint, the request or the record.
    std::expected<std::optional<Release>, std::string> check() const;

    // Refuses an install that cannot be written (check_installable), downloads the package
    // (exactly `release.size` bytes), checks its signature, reads it and installs it.
    std::expected<void, std::string> download_and_install(Release const& release) const;

private:
    Updater(UpdaterSettings settings, net::HttpClient http, SemanticVersion running,
            InstallTarget target);

    std::expected<std::string, std::string> download(Release const& release) const;
    std::expected<void, std::string> allowed_address(std::string_view url) const;

    UpdaterSettings settings_;
    net::HttpClient http_;
    SemanticVersion running_;
    InstallTarget target_;
};

} // namespace zarvo
