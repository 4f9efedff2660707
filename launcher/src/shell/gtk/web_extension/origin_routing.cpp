// Loaded by WebKit into each web process: sends the requests of chosen https origins to the
// program's own scheme, so that the program answers them (WebKit refuses a scheme handler for
// "https" itself). The rewrite happens before the request leaves the page, for the document as
// well as for everything it loads; the page then lives under the scheme's origin.
//
// The user data is a GVariant "a(ss)": pairs of (address prefix, replacement prefix), e.g.
// ("https://www.zarvoonline.test/", "zarvo://www.zarvoonline.test/").

#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Routes = std::vector<std::pair<std::string, std::string>>;

gboolean send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*,
                      Routes const* routes) {
    char const* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr) {
        return FALSE;
    }
    std::string const address(uri);
    for (auto const& [from, to] : *routes) {
        if (address.compare(0, from.size(), from) == 0) {
            std::string const routed = to + address.substr(from.size());
            webkit_uri_request_set_uri(request, routed.c_str());
            break;
        }
    }
    return FALSE; // go on with the (rewritten) request
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, Routes const* routes) {
    g_signal_connect(page, "send-request", G_CALLBACK(send_request), const_cast<Routes*>(routes));
}

} // namespace

extern "C" G_MODULE_EXPORT void
webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                               GVariant const* user_data) {
    auto routes = std::make_unique<Routes>();
    auto* data = const_cast<GVariant*>(user_data);
    if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE("a(ss)"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, data);
        char const* from = nullptr;
        char const* to = nullptr;
        while (g_variant_iter_next(&iter, "(&s&s)", &from, &to)) {
            routes->emplace_back(from, to);
        }
    }
    if (routes->empty()) {
        return;
    }
    // The routes live as long as the web process: handed to the extension object for good.
    g_object_set_data_full(G_OBJECT(extension), "zarvo-routes", routes.get(), [](gpointer memory) {
        std::unique_ptr<Routes>(static_cast<Routes*>(memory));
    });
    g_signal_connect(extension, "page-created", G_CALLBACK(page_created), routes.release());
}
