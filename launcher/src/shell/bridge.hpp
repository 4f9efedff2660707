#pragma once

// The command bridge behind the page interface, shared by every backend: it parses a page's call,
// checks service commands against the permission table, answers the shell's own services and
// hands program commands to the program. It also keeps the event listeners of each window's page.
//
// The page side is two scripts, page_interface.js and bridge_relay.js, built into the program as
// text: the page interface in the page's main world dispatches "zarvo-shell:call" DOM events
// carrying JSON text; the relay, injected into the top frame only and into an isolated world that
// page scripts cannot reach, forwards them to the reply-capable message handler
// `bridge_handler_name` registered in that world only, and sends the answer back as a
// "zarvo-shell:reply" event. Frames have no relay and no handler, so their calls get no answer.

#include "shell/assets.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::shell {

inline constexpr std::string_view bridge_world = "zarvo-bridge";
inline constexpr std::string_view bridge_handler_name = "zarvoBridge";

// The script that defines `window.zarvoShell` (main world, top frame, document start).
std::string_view page_interface_script();
// The relay (isolated world `bridge_world`, top frame, document start).
std::string_view bridge_relay_script();

// True when `uri` is a page of `assets` served under `app_origin` ("zarvo-app://localhost/...").
bool is_local_page(std::string_view uri, AssetTable const& assets);
// The address of a page of the asset table ("index.html" -> "zarvo-app://localhost/index.html").
std::string app_page_url(std::string_view path);
// The table path of an address under `app_origin`, query and fragment cut off; none otherwise.
std::optional<std::string> app_page_path(std::string_view uri);

// A script for a window's main world that delivers one event to the listed listeners.
struct Delivery {
    std::string window_label;
    std::string detail_json; // {"event": name, "ids": [listener ids], "payload": value}
    std::string script;      // dispatches `detail_json` to the page interface
};

// The "not allowed" failure text of a refused call.
std::string refused_text(std::string_view command);

// The failure of the folder dialog for a chosen folder whose name is not UTF-8: the page can only
// carry text, and a name with replacement characters would name another folder.
inline constexpr std::string_view folder_name_not_utf8_error =
    "the chosen folder's name is not valid UTF-8 text; rename it or choose another folder";

class Bridge {
public:
    // `deliver` carries deliveries to the pages (any thread, does not wait); `on_command` gets the
    // program's commands. `app` answers dialogs and identity and must outlive the bridge.
    Bridge(App& app, PermissionTable permissions, AssetTable assets, CommandHandler on_command,
           std::function<void(std::vector<Delivery>)> deliver);

    // Main thread. One message of the relay: JSON text {"cmd": name, "args": {...}}, from the top
    // frame of `window_label` showing `page_uri`. Every path answers `reply` exactly once.
    void handle_message(std::string_view window_label, std::string_view page_uri,
                        std::string_view message, Reply reply);

    // Any thread. The deliveries of event `name` with `payload_json` to every listening window,
    // or only to `target` when given. A payload that is not JSON is delivered as null.
    std::vector<Delivery> deliveries(std::string_view name, std::string_view payload_json,
                                     std::optional<std::string_view> target = std::nullopt) const;

    // Any thread. Drops the listeners of a window whose page is being replaced or that is gone.
    void forget_window(std::string_view window_label);

private:
    // The built-in services, one function each; every one answers `reply` exactly once.
    void handle_service(std::string_view window_label, std::string const& command,
                        nlohmann::json const& args, Reply reply);
    void listen(std::string_view window_label, nlohmann::json const& args, Reply reply);
    void unlisten(std::string_view window_label, nlohmann::json const& args, Reply reply);
    void emit_event(bool to_one_window, nlohmann::json const& args, Reply reply);
    void ask_question(nlohmann::json const& args, Reply reply);
    void pick_one_folder(nlohmann::json const& args, Reply reply);
    void answer_visibility(std::string_view window_label, Reply reply);

    App& app_;
    PermissionTable permissions_;
    AssetTable assets_;
    CommandHandler on_command_;
    std::function<void(std::vector<Delivery>)> deliver_;

    mutable std::mutex mutex_;
    // Guarded by mutex_: per window label, listener id -> event name.
    std::map<std::string, std::map<long long, std::string>, std::less<>> listeners_;
};

} // namespace zarvo::shell
