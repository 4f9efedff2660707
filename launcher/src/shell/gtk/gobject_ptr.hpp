#pragma once

// Ownership of GLib, GObject and WebKit handles: each is a unique_ptr with the matching release.

#include <glib-object.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace zarvo::shell::gtk {

struct GObjectRelease {
    void operator()(gpointer object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectRelease>;

// Takes over a reference the caller already owns ("transfer full").
template <typename T> GObjectPtr<T> adopt(T* object) {
    return GObjectPtr<T>(object);
}
// Adds a reference of our own ("transfer none").
template <typename T> GObjectPtr<T> retain(T* object) {
    return GObjectPtr<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GErrorRelease {
    void operator()(GError* error) const { g_clear_error(&error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorRelease>;

struct GFreeRelease {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeRelease>;

struct GStrvRelease {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvRelease>;

struct GBytesRelease {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesRelease>;

struct GVariantRelease {
    void operator()(GVariant* variant) const {
        if (variant != nullptr) {
            g_variant_unref(variant);
        }
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantRelease>;

struct SoupHeadersRelease {
    void operator()(SoupMessageHeaders* headers) const { soup_message_headers_unref(headers); }
};
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, SoupHeadersRelease>;

struct UserScriptRelease {
    void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptRelease>;

struct ScriptReplyRelease {
    void operator()(WebKitScriptMessageReply* reply) const {
        webkit_script_message_reply_unref(reply);
    }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyRelease>;

} // namespace zarvo::shell::gtk
