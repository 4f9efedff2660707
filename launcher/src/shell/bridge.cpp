/*
 * Answers the JSON calls that a page sends and builds the scripts that carry events back to pages.
 * A call is parsed, its page is classed as local or remote, and it then goes either through the
 * permission table to a built-in service or, under a stricter test, to the program's command
 * handler. The reply moves along with the call and is settled where the call ends, sometimes later
 * from a dialog callback. Listen calls fill a map of listeners per window, guarded by one mutex,
 * which event delivery reads.
 */
#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace zarvo::shell {

namespace {

using nlohmann::json;

std::string const service_prefix = "plugin:";

// A missing key, a value of another type and an empty string all give "", so callers need only one
// test for "not given".
std::string text_or_empty(json const& args, char const* key) {
    auto found = args.find(key);
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON true counts: 1 or "true" reads as false.
bool flag_or_false(json const& args, char const* key) {
    auto found = args.find(key);
    return found != args.end() && found->is_boolean() && found->get<bool>();
}

DialogKind dialog_kind(std::string const& kind) {
    if (kind == "warning") {
        return DialogKind::Warning;
    }
    if (kind == "error") {
        return DialogKind::Error;
    }
    // An unknown or missing kind is shown as plain information, not refused.
    return DialogKind::Info;
}

} // namespace

std::string refused_text(std::string_view command) {
    return std::string(command) + " not allowed on this window";
}

std::string app_page_url(std::string_view path) {
    // "index.html", "/index.html" and "//index.html" all give the same URL, with one slash after
    // the origin.
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return std::string(app_origin) + "/" + std::string(path);
}

std::optional<std::string> app_page_path(std::string_view uri) {
    // The closing slash belongs to the test: without it, a longer host name that merely starts
    // with the text of our origin would pass as ours.
    std::string const prefix = std::string(app_origin) + "/";
    if (!uri.starts_with(prefix)) {
        return std::nullopt;
    }
    // Starts one character early to keep the slash, as table paths begin with one: what follows
    // the origin in "/index.html?x=1#top" becomes "/index.html".
    std::string_view path = uri.substr(prefix.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(path);
}

// Being under our origin is not enough: the path must also name a file in the table.
bool is_local_page(std::string_view uri, AssetTable const& assets) {
    auto path = app_page_path(uri);
    return path && assets.find(*path).has_value();
}

Bridge::Bridge(App& app, PermissionTable permissions, AssetTable assets, CommandHandler on_command,
               std::function<void(std::vector<Delivery>)> deliver)
    : app_(app), permissions_(permissions), assets_(assets), on_command_(std::move(on_command)),
      deliver_(std::move(deliver)) {}

void Bridge::handle_message(std::string_view window_label, std::string_view page_uri,
                            std::string_view message, Reply reply) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // fails the next test.
    auto const call = json::parse(message, nullptr, false);
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        std::move(reply).reject("shell: malformed call");
        return;
    }
    auto const command = call["cmd"].get<std::string>();
    json args = call.contains("args") ? call["args"] : json::object();
    // An explicit null counts as no arguments. Other non-object values are kept: services reject
    // them, while the program's own commands receive them as JSON text.
    if (args.is_null()) {
        args = json::object();
    }
    // Worked out anew for each message, so a window that has moved to another page does not keep
    // the standing of the earlier one.
    auto const origin = is_local_page(page_uri, assets_) ? PageOrigin::Local : PageOrigin::Remote;

    if (command.starts_with(service_prefix)) {
        if (!permissions_.allows(command, window_label, origin)) {
            std::move(reply).reject(refused_text(command));
            return;
        }
        handle_service(window_label, command, args, std::move(reply));
        return;
    }
    // The program's own commands: only for the launcher window showing one of our own pages. A
    // remote page would otherwise drive the program as freely as ours does.
    if (window_label != launcher_window_label || origin != PageOrigin::Local || !on_command_) {
        // A bridge without a command handler also ends here, with the same text as a forbidden
        // call.
        std::move(reply).reject(refused_text(command));
        return;
    }
    on_command_(CommandCall{std::string(window_label), command, args.dump()}, std::move(reply));
}

// Expects the permission check to have been made by `handle_message`; nothing below repeats it.
void Bridge::handle_service(std::string_view window_label, std::string const& command,
                            json const& args, Reply reply) {
    if (!args.is_object()) {
        std::move(reply).reject(command + ": the arguments are not an object");
        return;
    }
    if (command == "plugin:event|listen") {
        listen(window_label, args, std::move(reply));
    } else if (command == "plugin:event|unlisten") {
        unlisten(window_label, args, std::move(reply));
    } else if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
        emit_event(command == "plugin:event|emit_to", args, std::move(reply));
    } else if (command == "plugin:dialog|message") {
        ask_question(args, std::move(reply));
    } else if (command == "plugin:dialog|open") {
        pick_one_folder(args, std::move(reply));
    } else if (command == "plugin:app|name" || command == "plugin:app|version" ||
               command == "plugin:app|identifier") {
        std::string value = command == "plugin:app|version"      ? app_.version()
                            : command == "plugin:app|identifier" ? app_.app_id()
                                                                 : app_.product_name();
        // Replies carry JSON text, so the plain string is quoted and escaped first.
        std::move(reply).resolve(json(value).dump());
    } else if (command == "plugin:window|is_visible") {
        answer_visibility(window_label, std::move(reply));
    } else {
        // A permitted key that this bridge does not answer would be a table out of step with
        // the code.
        std::move(reply).reject(command + ": not offered by this shell");
    }
}

void Bridge::listen(std::string_view window_label, json const& args, Reply reply) {
    auto event = args.find("event");
    auto handler = args.find("handler");
    if (event == args.end() || !event->is_string() || event->get<std::string>().empty() ||
        handler == args.end() || !handler->is_number_integer()) {
        std::move(reply).reject("listen: needs an event name and a handler id");
        return;
    }
    // The page chooses this id, and it doubles as the listener id in the answer. Reusing it in the
    // same window replaces the event: handler 7 on "a" and then on "b" hears only "b".
    auto const id = handler->get<long long>();
    {
        // The block ends before the reply is resolved, so `mutex_` is not held while the answer
        // goes out.
        std::lock_guard guard(mutex_);
        listeners_[std::string(window_label)][id] = event->get<std::string>();
    }
    std::move(reply).resolve(std::to_string(id));
}

void Bridge::unlisten(std::string_view window_label, json const& args, Reply reply) {
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_integer()) {
        std::move(reply).reject("unlisten: needs a listener id");
        return;
    }
    {
        std::lock_guard guard(mutex_);
        // Looked up with `find` so that a window without listeners gains no empty entry. An
        // unknown window or id still resolves, which makes a repeated unlisten harmless, and ids
        // of other windows are not touched.
        auto window = listeners_.find(window_label);
        if (window != listeners_.end()) {
            window->second.erase(id->get<long long>());
        }
    }
    std::move(reply).resolve("null");
}

void Bridge::emit_event(bool to_one_window, json const& args, Reply reply) {
    auto const event = text_or_empty(args, "event");
    if (event.empty()) {
        std::move(reply).reject("emit: needs an event name");
        return;
    }
    // A call without a payload sends the JSON text null.
    auto const payload = args.contains("payload") ? args["payload"].dump() : "null";
    if (!to_one_window) {
        app_.emit(event, payload);
    } else {
        auto const target = text_or_empty(args, "target");
        if (target.empty()) {
            std::move(reply).reject("emit_to: needs a target window");
            return;
        }
        // `deliveries` releases the mutex before it returns, so `deliver_` runs without it. A
        // target that has no listener for the event gives an empty list, and the call still
        // resolves.
        deliver_(deliveries(event, payload, target));
    }
    std::move(reply).resolve("null");
}

void Bridge::ask_question(json const& args, Reply reply) {
    QuestionDialog dialog{text_or_empty(args, "message"), text_or_empty(args, "title"),
                          dialog_kind(text_or_empty(args, "kind"))};
    // The reply is moved to shared storage so that copies of the callback all reach the same one.
    // The page's call stays open until the dialog's callback runs.
    auto shared = std::make_shared<Reply>(std::move(reply));
    app_.ask(std::move(dialog),
             [shared](bool yes) { std::move(*shared).resolve(yes ? "true" : "false"); });
}

void Bridge::pick_one_folder(json const& args, Reply reply) {
    bool const directory = flag_or_false(args, "directory");
    bool const multiple = flag_or_false(args, "multiple");
    // `directory` has to be given as true, since a missing flag reads as false: a call with empty
    // arguments is rejected.
    if (!directory || multiple) {
        std::move(reply).reject("dialog: only one folder can be picked");
        return;
    }
    FolderDialog dialog{text_or_empty(args, "title"), std::nullopt};
    if (auto path = text_or_empty(args, "defaultPath"); !path.empty()) {
        dialog.default_path = path;
    }
    auto shared = std::make_shared<Reply>(std::move(reply));
    app_.pick_folder(std::move(dialog), [shared](std::optional<std::filesystem::path> folder) {
        // No folder chosen is an ordinary answer, null, which the page can tell apart from a
        // rejected call.
        if (!folder) {
            std::move(*shared).resolve("null");
            return;
        }
        // A name is bytes: one that is not UTF-8 cannot reach the page as text, and a text
        // with replacement characters would name another folder.
        std::string answer;
        try {
            // `dump` is strict by default and throws on invalid UTF-8, which is what the catch
            // relies on.
            answer = json(folder->string()).dump();
        } catch (json::exception const&) {
            std::move(*shared).reject(std::string(folder_name_not_utf8_error));
            return;
        }
        std::move(*shared).resolve(std::move(answer));
    });
}

void Bridge::answer_visibility(std::string_view window_label, Reply reply) {
    auto window = app_.get_window(window_label);
    // A missing window is turned into the same error form that `is_visible` returns, so one branch
    // below rejects both.
    auto visible = window ? window->is_visible()
                          : std::expected<bool, std::string>(std::unexpected("no window"));
    if (!visible) {
        std::move(reply).reject(visible.error());
        return;
    }
    std::move(reply).resolve(*visible ? "true" : "false");
}

// Gives one delivery per window that listens for `name`, or for the target window alone when one
// is given. With listeners 3 and 8 on "a" and 5 on "b", an event "a" yields a single script with
// ids 3 and 8.
std::vector<Delivery> Bridge::deliveries(std::string_view name, std::string_view payload_json,
                                         std::optional<std::string_view> target) const {
    std::vector<Delivery> result;
    // Parsed before the lock is taken, to keep the locked part short. A payload that is not valid
    // JSON is sent as null and the event still goes out.
    auto const payload = json::parse(payload_json, nullptr, false);
    std::lock_guard guard(mutex_);
    for (auto const& [label, listeners] : listeners_) {
        if (target && *target != label) {
            continue;
        }
        json ids = json::array();
        for (auto const& [id, event] : listeners) {
            if (event == name) {
                ids.push_back(id);
            }
        }
        if (ids.empty()) {
            continue;
        }
        json const detail{{"event", std::string(name)},
                          {"ids", ids},
                          {"payload", payload.is_discarded() ? json(nullptr) : payload}};
        // The replace handler keeps a name with invalid UTF-8 from throwing here. It also leaves
        // `text` valid, so the strict `dump` that quotes it below cannot throw for that reason.
        auto const text = detail.dump(-1, ' ', false, json::error_handler_t::replace);
        // The detail travels as a JSON string literal, so nothing in it can leave the literal.
        result.push_back(
            {label, text,
             "document.dispatchEvent(new CustomEvent(\"zarvo-shell:event\", { detail: " +
                 json(text).dump() + " }));"});
    }
    return result;
}

// Drops every listener of the window; an unknown label changes nothing. If the entries stayed,
// events would still produce scripts for that label, and a later window using it would inherit the
// old ids.
void Bridge::forget_window(std::string_view window_label) {
    std::lock_guard guard(mutex_);
    if (auto found = listeners_.find(window_label); found != listeners_.end()) {
        listeners_.erase(found);
    }
}

} // namespace zarvo::shell
