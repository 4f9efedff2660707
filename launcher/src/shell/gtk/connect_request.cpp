#include "shell/gtk/connect_request.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace zarvo::shell::gtk {

namespace {

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return result;
}

bool valid_ipv6(std::string_view text) {
    if (text.empty() || text.size() > 45) {
        return false;
    }
    std::string const copy(text);
    unsigned char bytes[16];
    return ::inet_pton(AF_INET6, copy.c_str(), bytes) == 1;
}

} // namespace

bool valid_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t const dot = host.find('.', start);
        std::string_view const label = host.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!is_letter_or_digit(c) && c != '-') {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

std::size_t connect_head_end(std::string_view received) {
    auto const found = received.find("\r\n\r\n");
    return found == std::string_view::npos ? 0 : found + 4;
}

std::expected<ConnectTarget, std::string> parse_connect_head(std::string_view head) {
    auto const line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) {
        return std::unexpected("bad request line");
    }
    std::string_view line = head.substr(0, line_end);
    std::string_view const method = "CONNECT ";
    if (!line.starts_with(method)) {
        return std::unexpected("not a CONNECT request");
    }
    line.remove_prefix(method.size());
    auto const space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::unexpected("bad request line");
    }
    std::string_view const authority = line.substr(0, space);
    std::string_view const version = line.substr(space + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return std::unexpected("bad request line");
    }
    auto const colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected("bad port");
    }
    std::string_view const host = authority.substr(0, colon);
    std::string_view const port_text = authority.substr(colon + 1);

    ConnectTarget target;
    if (host.starts_with('[')) {
        if (!host.ends_with(']') || !valid_ipv6(host.substr(1, host.size() - 2))) {
            return std::unexpected("bad host");
        }
        target.host = lower(host);
    } else {
        // A dotted IPv4 address is a host name by this syntax too.
        if (!valid_host_name(host)) {
            return std::unexpected("bad host");
        }
        target.host = lower(host);
    }

    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected("bad port");
    }
    unsigned port = 0;
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port == 0 || port > 65535) {
        return std::unexpected("bad port");
    }
    target.port = static_cast<std::uint16_t>(port);
    return target;
}

} // namespace zarvo::shell::gtk
