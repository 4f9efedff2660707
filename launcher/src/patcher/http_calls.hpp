#pragma once

// The patcher's whole-body GET on the shared client, in the forms its steps need: an optional
// header, an optional time-out of its own, statuses of 400-599 either handed back or turned into
// the client's error, and no content encoding for pack and shard bytes. Any thread.

#include "net/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

enum class ErrorStatus { Answer, Fail };

struct GetOptions {
    ErrorStatus error_status = ErrorStatus::Answer;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<net::HttpHeader> header;
    net::ContentEncoding encoding = net::ContentEncoding::Gzip;
};

struct HttpBody {
    long status = 0;
    std::vector<std::uint8_t> body;
};

net::HttpRequest make_get(std::string const& url, GetOptions const& options);

std::expected<HttpBody, net::HttpError> http_get(net::HttpClient const& client,
                                                 std::string const& url, GetOptions const& options);

} // namespace zarvo
