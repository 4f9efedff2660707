/*
 * Finds a newer release over HTTP and installs it once its signature has been verified.
 * Updater::create turns the configuration into a checked object, and check uses it to ask the
 * endpoints in order for a release record. download_and_install takes a release through a fixed
 * chain: test the target, fetch, verify, compare the version with the signed comment, unpack,
 * install. The first step that fails ends the chain with its error text. The package stays in
 * memory until the installer receives its entries.
 */
#include "app/self_update_service.hpp"

#include <zopack/minisign.hpp>

#include <chrono>
#include <span>

namespace zarvo {
namespace {

// Limits the small record request made by check; the package download does not use it.
constexpr std::chrono::seconds release_check_timeout{30};

std::string record_error(std::string_view why) {
    return "release record: " + std::string(why);
}

std::string describe(net::HttpError const& error) {
    return error.description;
}

bool starts_with_scheme(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

// Whether the signed trusted comment of `signature` holds `version` as one of its words. The
// record's own "version" is not signed: without this a replayed old package, signed long ago,
// could be handed out as a newer release.
bool trusted_comment_names(std::string_view signature, std::string_view version) {
    std::string_view const marker = "trusted comment: ";
    std::size_t start = 0;
    // Walks the signature text line by line; a last line without a newline is handled too.
    while (start < signature.size()) {
        std::size_t const end = signature.find('\n', start);
        std::string_view line = signature.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // The test is anchored at the start of the line, so the "untrusted comment: " line, which
        // the signature does not cover, cannot match.
        if (line.starts_with(marker)) {
            std::string_view words = line.substr(marker.size());
            while (!words.empty()) {
                std::size_t const space = words.find(' ');
                // Whole words are compared: in "zarvo-launcher 0.3.0 linux-x86_64" the second word
                // matches "0.3.0", but "0.3" matches nothing. For the last word `space` is npos,
                // and substr then takes all that is left.
                if (words.substr(0, space) == version) {
                    return true;
                }
                words =
                    space == std::string_view::npos ? std::string_view{} : words.substr(space + 1);
            }
            // The first trusted comment decides; later lines are not searched.
            return false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

std::expected<UpdaterSettings, std::string>
read_updater_settings(nlohmann::ordered_json const& plugins) {
    auto const found = plugins.find("updater");
    if (found == plugins.end() || !found->is_object()) {
        return std::unexpected("no updater settings");
    }
    UpdaterSettings settings;
    if (auto const endpoints = found->find("endpoints");
        endpoints != found->end() && endpoints->is_array()) {
        for (auto const& endpoint : *endpoints) {
            // Entries that are not texts, or are empty, are skipped. The settings fail only if no
            // usable endpoint remains, so check has at least one to ask.
            if (endpoint.is_string() && !endpoint.get<std::string>().empty()) {
                settings.endpoints.push_back(endpoint.get<std::string>());
            }
        }
    }
    if (settings.endpoints.empty()) {
        return std::unexpected("the updater settings have no endpoint");
    }
    if (auto const key = found->find("pubkey"); key != found->end() && key->is_string()) {
        settings.public_key = key->get<std::string>();
    }
    // Covers a missing key, one that is not a text and an empty one, since all three leave the
    // field empty.
    if (settings.public_key.empty()) {
        return std::unexpected("the updater settings have no public key");
    }
    // Plain HTTP needs an explicit boolean true. A text such as "true" leaves it off.
    if (auto const plain = found->find("dangerousInsecureTransportProtocol");
        plain != found->end() && plain->is_boolean()) {
        settings.allow_plain_http = plain->get<bool>();
    }
    return settings;
}

std::string resolve_url(std::string_view base, std::string_view reference) {
    if (starts_with_scheme(reference)) {
        return std::string(reference);
    }
    std::size_t const scheme_end = base.find("://");
    // The search starts after "://" so that the slashes of the scheme are not taken for the start
    // of the path.
    std::size_t const path_start =
        scheme_end == std::string_view::npos ? 0 : base.find('/', scheme_end + 3);
    std::string_view const origin =
        path_start == std::string_view::npos ? base : base.substr(0, path_start);
    if (reference.starts_with("/")) {
        return std::string(origin) + std::string(reference);
    }
    // A base that is only an origin gets the path "/", so the reference lands directly under the
    // root.
    std::string_view path =
        path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
    // The query goes first, because a slash inside it would otherwise be taken for the last one of
    // the path. With the base path "/launcher/a.json?x=1/2" and the reference "b.tar.gz", the
    // result ends in "/launcher/b.tar.gz".
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) +
           std::string(reference);
}

std::expected<Release, std::string> read_release_record(std::string_view json,
                                                        std::string_view record_url) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // test catches.
    auto const record = nlohmann::json::parse(json, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        return std::unexpected(record_error("not a JSON object"));
    }
    // Treats a missing key and a value of another type alike, so the three fields can be tested
    // together.
    auto const text_field = [&](char const* key) -> std::optional<std::string> {
        auto const found = record.find(key);
        if (found == record.end() || !found->is_string()) {
            return std::nullopt;
        }
        return found->get<std::string>();
    };
    Release release;
    auto version = text_field("version");
    auto url = text_field("url");
    auto signature = text_field("signature");
    if (!version || !url || !signature) {
        return std::unexpected(
            record_error("\"version\", \"url\" and \"signature\" must be texts"));
    }
    auto const size = record.find("size");
    // Accepts 5 but neither -5 nor 5.0, so the later conversion to an unsigned integer cannot
    // change the value.
    if (size == record.end() || !size->is_number_unsigned()) {
        return std::unexpected(record_error("\"size\" must be a whole number of bytes"));
    }
    auto parsed = parse_semantic_version(*version);
    if (!parsed) {
        return std::unexpected(record_error(parsed.error()));
    }
    if (url->empty()) {
        return std::unexpected(record_error("\"url\" is empty"));
    }
    release.version_text = std::move(*version);
    release.version = std::move(*parsed);
    release.package_url = resolve_url(record_url, *url);
    release.size = size->get<std::uint64_t>();
    release.signature = std::move(*signature);
    return release;
}

Updater::Updater(UpdaterSettings settings, net::HttpClient http, SemanticVersion running,
                 InstallTarget target)
    : settings_(std::move(settings)), http_(std::move(http)), running_(std::move(running)),
      target_(std::move(target)) {}

std::expected<Updater, std::string> Updater::create(nlohmann::ordered_json const& plugins,
                                                    net::HttpClient http,
                                                    std::string_view running_version,
                                                    InstallTarget target) {
    auto settings = read_updater_settings(plugins);
    if (!settings) {
        return std::unexpected(settings.error());
    }
    auto running = parse_semantic_version(running_version);
    if (!running) {
        return std::unexpected(running.error());
    }
    // Built before the endpoints are checked because allowed_address reads the settings from the
    // object. It is dropped if one of them fails.
    Updater updater(std::move(*settings), std::move(http), std::move(*running), std::move(target));
    for (auto const& endpoint : updater.settings_.endpoints) {
        // A single disallowed endpoint refuses the whole updater, even if the others would pass.
        // This lets check send its requests without testing addresses again.
        if (auto allowed = updater.allowed_address(expand_updater_endpoint(endpoint)); !allowed) {
            return std::unexpected(allowed.error());
        }
    }
    return updater;
}

// Decides by the scheme alone. It is applied to the endpoints in create and to the package address
// in check.
std::expected<void, std::string> Updater::allowed_address(std::string_view url) const {
    if (url.starts_with("https://")) {
        return {};
    }
    if (url.starts_with("http://")) {
        if (settings_.allow_plain_http) {
            return {};
        }
        return std::unexpected("the update address " + std::string(url) +
                               " is plain HTTP; only https is allowed");
    }
    return std::unexpected("the update address " + std::string(url) + " is not an https address");
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
    std::string last_error;
    // Only a failed request or a failed status moves on to the next endpoint. Once a record has
    // arrived, its result is final, even if it is malformed or names an older version. If every
    // endpoint fails, the caller sees the error of the last one.
    for (auto const& endpoint : settings_.endpoints) {
        std::string const url = expand_updater_endpoint(endpoint);
        auto answer = http_.send(net::HttpRequest::get(url).with_timeout(release_check_timeout));
        if (!answer) {
            last_error = "release check at " + url + ": " + describe(answer.error());
            continue;
        }
        auto checked = net::error_for_status(std::move(*answer));
        if (!checked) {
            last_error = "release check: " + describe(checked.error());
            continue;
        }
        // A relative package address is resolved against the address the response reports, and
        // against the requested one only if the response has none.
        auto release =
            read_release_record(checked->body, checked->url.empty() ? url : checked->url);
        if (!release) {
            return std::unexpected(release.error());
        }
        // The record may name an absolute address of its own, so an https endpoint alone does not
        // settle the scheme of the package.
        if (auto allowed = allowed_address(release->package_url); !allowed) {
            return std::unexpected(record_error(allowed.error()));
        }
        // With 0.3.0 running, a record for 0.3.0 or 0.2.9 gives an empty optional, which is a
        // success and not an error.
        if (compare_versions(release->version, running_) != std::strong_ordering::greater) {
            return std::optional<Release>{};
        }
        return std::optional<Release>{std::move(*release)};
    }
    return std::unexpected(last_error);
}

std::expected<std::string, std::string> Updater::download(Release const& release) const {
    // Must come before the reserve below, which allocates as much as the record asks for.
    if (release.size > release_package_limit) {
        return std::unexpected("the release names a package of " + std::to_string(release.size) +
                               " bytes, more than the updater takes");
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(release.size));
    bool too_long = false;
    long status = 0;
    net::StreamHandlers handlers;
    // The handlers capture local variables by reference, so they are valid only while this
    // function runs. A status outside 200 to 299 stops the transfer, so an error page is not
    // collected as package bytes.
    handlers.on_head = [&](net::HttpHead const& head) {
        status = head.status;
        return status >= 200 && status < 300 ? net::StreamStep::Continue : net::StreamStep::Stop;
    };
    handlers.on_piece = [&](std::string_view piece) {
        // With a size of 1000 and 900 bytes held, a piece of 200 is dropped whole and the transfer
        // stops. The flag is needed because `bytes` still holds only 900 and would otherwise be
        // reported as too short.
        if (bytes.size() + piece.size() > release.size) {
            too_long = true;
            return net::StreamStep::Stop;
        }
        bytes.append(piece);
        return net::StreamStep::Continue;
    };
    // Asks for the bytes without content encoding, since both the size and the signature refer to
    // the package file itself.
    auto const request =
        net::HttpRequest::get(release.package_url).with_encoding(net::ContentEncoding::Identity);
    auto const ended = http_.stream(request, handlers);
    if (!ended) {
        return std::unexpected("download of " + release.package_url + ": " +
                               describe(ended.error()));
    }
    // The status is looked at before the length, so that a 404 is reported as such and not as a
    // short download. It stays 0, and is refused, if no head arrived.
    if (status < 200 || status >= 300) {
        return std::unexpected("download of " + release.package_url + ": HTTP status " +
                               std::to_string(status));
    }
    if (too_long || bytes.size() != release.size) {
        return std::unexpected("download of " + release.package_url + ": " +
                               (too_long ? std::string("more") : std::to_string(bytes.size())) +
                               " bytes where the release names " + std::to_string(release.size));
    }
    return bytes;
}

std::expected<void, std::string> Updater::download_and_install(Release const& release) const {
    // Asked first, so that an install that cannot be updated costs no download.
    if (auto installable = check_installable(target_); !installable) {
        return installable;
    }
    auto bytes = download(release);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    std::span<std::uint8_t const> const data(reinterpret_cast<std::uint8_t const*>(bytes->data()),
                                             bytes->size());
    if (auto verified = zopack::verify_minisign(settings_.public_key, data, release.signature);
        !verified) {
        return std::unexpected("package signature: " + verified.error());
    }
    // Comes after the verification because the comment proves nothing until the signature over it
    // has been checked.
    if (!trusted_comment_names(release.signature, release.version_text)) {
        return std::unexpected("package signature: the signed comment does not name version " +
                               release.version_text);
    }
    auto entries = read_package(data);
    // The entries own copies of their contents, so the compressed package, up to 512 MiB, can be
    // released before the installation. `data` points into this buffer and must not be used from
    // here on.
    bytes->clear();
    bytes->shrink_to_fit();
    if (!entries) {
        return std::unexpected(entries.error());
    }
    return install_package(target_, *entries);
}

} // namespace zarvo
