/*
 * Turns `GetOptions` into a request, sends it and copies the answer's status and bytes into an
 * `HttpBody`; a failed send comes back as the client's error.
 */
#include "patcher/http_calls.hpp"

namespace zarvo {

net::HttpRequest make_get(std::string const& url, GetOptions const& options) {
    auto request = net::HttpRequest::get(url);
    request.encoding = options.encoding;
    request.timeout = options.timeout;
    if (options.header) {
        request.headers.push_back(*options.header);
    }
    return request;
}

std::expected<HttpBody, net::HttpError>
http_get(net::HttpClient const& client, std::string const& url, GetOptions const& options) {
    auto response = client.send(make_get(url, options));
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    // Under `Answer` a 404 comes back as a value whose `status` is 404, so the caller has to look
    // at it before using the body.
    if (options.error_status == ErrorStatus::Fail) {
        auto checked = net::error_for_status(std::move(*response));
        if (!checked) {
            return std::unexpected(std::move(checked.error()));
        }
        response = std::move(checked);
    }
    HttpBody result;
    result.status = response->status;
    result.body.assign(response->body.begin(), response->body.end());
    return result;
}

} // namespace zarvo
