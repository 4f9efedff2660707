// Windows: building one from a WindowBuilder, the handles that reach it from any thread, its
// signals (close, destroy, focus, loads, navigation), and the page interface's messages and
// event deliveries of the launcher window.

#include "shell/gtk/gtk_shell.hpp"

#include <algorithm>

namespace zarvo::shell::gtk {

std::string no_window_text(std::string_view label) {
    return "shell: no window " + std::string(label);
}

namespace {

// A handle by label: every call goes to the main thread and finds the window afresh.
class GtkWindowHandle final : public Window {
public:
    GtkWindowHandle(std::weak_ptr<GtkShell> shell, std::string label)
        : shell_(std::move(shell)), label_(std::move(label)) {}

    std::string const& label() const override { return label_; }

    std::expected<void, std::string> show() override {
        return with_window(
            [](WindowRecord& record) { gtk_widget_show(GTK_WIDGET(record.window.get())); });
    }
    std::expected<void, std::string> hide() override {
        return with_window(
            [](WindowRecord& record) { gtk_widget_hide(GTK_WIDGET(record.window.get())); });
    }
    std::expected<void, std::string> unminimize() override {
        return with_window([](WindowRecord& record) { gtk_window_deiconify(record.window.get()); });
    }
    std::expected<void, std::string> set_focus() override {
        return with_window([](WindowRecord& record) {
            gtk_window_set_accept_focus(record.window.get(), TRUE);
            gtk_window_present(record.window.get());
        });
    }
    std::expected<void, std::string> close() override {
        return with_window([](WindowRecord& record) { gtk_window_close(record.window.get()); });
    }
    std::expected<void, std::string> move_to(Position physical) override {
        return with_window([physical](WindowRecord& record) {
            int const scale =
                std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(record.window.get())));
            gtk_window_move(record.window.get(), static_cast<int>(physical.x / scale),
                            static_cast<int>(physical.y / scale));
        });
    }
    std::expected<bool, std::string> is_visible() override {
        auto shell = shell_.lock();
        if (!shell) {
            return std::unexpected(std::string(loop_ended_error));
        }
        return shell->call_on_main<bool>(
            [shell = shell.get(), label = label_]() -> std::expected<bool, std::string> {
                auto* record = shell->find_record(label);
                if (record == nullptr) {
                    return std::unexpected(no_window_text(label));
                }
                return gtk_widget_get_visible(GTK_WIDGET(record->window.get())) != FALSE;
            });
    }
    std::expected<void, std::string> evaluate_script(std::string script) override {
        auto shell = shell_.lock();
        if (!shell) {
            return std::unexpected(std::string(loop_ended_error));
        }
        auto* raw = shell.get();
        bool const queued = raw->post([raw, label = label_, script = std::move(script)] {
            if (auto* record = raw->find_record(label)) {
                webkit_web_view_evaluate_javascript(record->view.get(), script.c_str(),
                                                    static_cast<gssize>(script.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
            }
        });
        if (!queued) {
            return std::unexpected(std::string(loop_ended_error));
        }
        return {};
    }

private:
    template <typename Operation>
    std::expected<void, std::string> with_window(Operation operation) {
        auto shell = shell_.lock();
        if (!shell) {
            return std::unexpected(std::string(loop_ended_error));
        }
        auto result = shell->call_on_main<bool>(
            [shell = shell.get(), label = label_, operation]() -> std::expected<bool, std::string> {
                auto* record = shell->find_record(label);
                if (record == nullptr) {
                    return std::unexpected(no_window_text(label));
                }
                operation(*record);
                return true;
            });
        if (!result) {
            return std::unexpected(result.error());
        }
        return {};
    }

    std::weak_ptr<GtkShell> shell_;
    std::string label_;
};

void release_reply(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_unref(reply);
}

// The answer to one call of the page interface, delivered on the main thread.
class ScriptReplySink final : public Reply::Sink {
public:
    ScriptReplySink(std::weak_ptr<GtkShell> const& shell, WebKitScriptMessageReply* reply,
                    JSCContext* context)
        : shell_(shell),
          reply_(main_held(shell, webkit_script_message_reply_ref(reply), release_reply)),
          context_(main_held(shell, static_cast<JSCContext*>(g_object_ref(context)),
                             release_object<JSCContext>)) {}

    void resolve(std::string json) override {
        answer([json = std::move(json)](WebKitScriptMessageReply* reply, JSCContext* context) {
            auto value = adopt(jsc_value_new_string(context, json.c_str()));
            webkit_script_message_reply_return_value(reply, value.get());
        });
    }
    void reject(std::string text) override {
        answer([text = std::move(text)](WebKitScriptMessageReply* reply, JSCContext*) {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        });
    }

private:
    template <typename Deliver> void answer(Deliver deliver) {
        auto shell = shell_.lock();
        if (!shell) {
            return;
        }
        auto task = [reply = std::move(reply_), context = std::move(context_),
                     deliver = std::move(deliver)] { deliver(reply.get(), context.get()); };
        if (shell->on_main_thread()) {
            task();
        } else {
            shell->post(std::move(task));
        }
    }

    std::weak_ptr<GtkShell> shell_;
    MainHeld<WebKitScriptMessageReply> reply_;
    MainHeld<JSCContext> context_;
};

// ---- Signal handlers ----

gboolean on_delete_event(GtkWidget*, GdkEvent*, WindowTag* tag) {
    shielded("close request",
             [&] { tag->shell->window_event(tag->label, WindowEventKind::CloseRequested); });
    return FALSE; // let it close
}

void on_destroy(GtkWidget*, WindowTag* tag) {
    shielded("window destroyed", [&] { tag->shell->window_destroyed(tag->label); });
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, WindowTag* tag) {
    shielded("focus", [&] { tag->shell->window_event(tag->label, WindowEventKind::Focused); });
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, WindowTag* tag) {
    shielded("focus", [&] { tag->shell->window_event(tag->label, WindowEventKind::Unfocused); });
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, WindowTag* tag) {
    if (event == WEBKIT_LOAD_STARTED) {
        // A new page: the old page's listeners must not receive the new page's events.
        tag->shell->bridge().forget_window(tag->label);
    }
}

// "main" stays on the program's own pages: any other navigation, and every new window it asks
// for, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, WindowTag* tag) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view const address = uri != nullptr ? uri : "";
    bool const allowed = is_local_page(address, tag->shell->assets()) || address == "about:blank" ||
                         address == "about:srcdoc";
    if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// The launcher window is a program's window, not a browser: no Back, Forward, Reload or Inspect.
// Over a text field or a selection the editing entries stay (copy, cut, paste, select all).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
    if (!webkit_hit_test_result_context_is_editable(hit) &&
        !webkit_hit_test_result_context_is_selection(hit)) {
        return TRUE; // no menu at all
    }
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* entry = items; entry != nullptr; entry = entry->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            break;
        default:
            webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, WindowTag* tag) {
    auto* shell = tag->shell;
    auto sink = std::make_shared<ScriptReplySink>(shell->weak_from_this(), reply,
                                                  jsc_value_get_context(value));
    Reply answer(sink);
    if (!jsc_value_is_string(value)) {
        std::move(answer).reject("shell: malformed call");
        return TRUE;
    }
    GCharPtr text(jsc_value_to_string(value));
    auto* record = shell->find_record(tag->label);
    char const* page = record != nullptr ? webkit_web_view_get_uri(record->view.get()) : nullptr;
    shielded("page call", [&] {
        shell->bridge().handle_message(tag->label, page != nullptr ? page : "", text.get(),
                                       std::move(answer));
    });
    return TRUE;
}

// The page interface, its relay and the reply-capable message handler of the launcher window.
void add_page_interface(GtkShell* shell, WebKitUserContentManager* content,
                        std::string const& label) {
    std::string const interface_source(page_interface_script());
    UserScriptPtr interface_script(
        webkit_user_script_new(interface_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, interface_script.get());
    std::string const relay_source(bridge_relay_script());
    std::string const world(bridge_world);
    UserScriptPtr relay(webkit_user_script_new_for_world(
        relay_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr));
    webkit_user_content_manager_add_script(content, relay.get());
    std::string const handler(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           world.c_str());
    connect_owned(content, ("script-message-with-reply-received::" + handler).c_str(),
                  G_CALLBACK(on_bridge_message),
                  std::make_unique<WindowTag>(WindowTag{shell, label}));
}

} // namespace

void GtkShell::deliver(std::vector<Delivery> list) {
    if (list.empty()) {
        return;
    }
    post([this, list = std::move(list)] {
        for (auto const& delivery : list) {
            if (auto* record = find_record(delivery.window_label);
                record && record->has_interface) {
                webkit_web_view_evaluate_javascript(record->view.get(), delivery.script.c_str(),
                                                    static_cast<gssize>(delivery.script.size()),
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
            }
        }
    });
}

std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
    std::lock_guard guard(mutex_);
    if (closed_ || !labels_.contains(label)) {
        return nullptr;
    }
    return std::make_shared<GtkWindowHandle>(weak_from_this(), std::string(label));
}

std::vector<std::shared_ptr<Window>> GtkShell::windows() {
    std::lock_guard guard(mutex_);
    std::vector<std::shared_ptr<Window>> result;
    if (closed_) {
        return result;
    }
    for (auto const& label : labels_) {
        result.push_back(std::make_shared<GtkWindowHandle>(weak_from_this(), label));
    }
    return result;
}

std::expected<std::shared_ptr<Window>, std::string> GtkShell::create_window(WindowBuilder builder) {
    return call_on_main<std::shared_ptr<Window>>([this, builder = std::move(builder)]() mutable {
        return build_window(std::move(builder));
    });
}

std::expected<std::shared_ptr<Window>, std::string> GtkShell::build_window(WindowBuilder builder) {
    if (builder.label.empty()) {
        return std::unexpected("shell: a window needs a label");
    }
    if (find_record(builder.label) != nullptr) {
        return std::unexpected("shell: a window labelled " + builder.label + " exists");
    }
    bool const game = builder.profile == WebProfile::Game;
    std::string address;
    if (auto const* page = std::get_if<AppPage>(&builder.content)) {
        if (game) {
            return std::unexpected("shell: a game window cannot show the program's own pages");
        }
        address = app_page_url(page->path);
        if (!is_local_page(address, options_.assets)) {
            return std::unexpected("shell: no page " + page->path + " in the asset table");
        }
    } else {
        address = std::get<ExternalUrl>(builder.content).url;
        if (!g_uri_is_valid(address.c_str(), G_URI_FLAGS_NONE, nullptr)) {
            return std::unexpected("shell: not an address: " + address);
        }
    }

    auto record = std::make_unique<WindowRecord>();
    record->label = builder.label;
    record->on_event = std::move(builder.on_event);
    record->profile = builder.profile;
    record->has_interface = !game && builder.label == launcher_window_label;
    record->content = adopt(webkit_user_content_manager_new());
    auto* content = record->content.get();

    for (auto const& source : builder.init_scripts) {
        UserScriptPtr script(
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content, script.get());
    }
    if (record->has_interface) {
        add_page_interface(this, content, builder.label);
    }

    WebKitWebContext* web_context = context_.get();
    GObjectPtr<WebKitWebsitePolicies> policies;
    if (game) {
        auto found = game_web_context();
        if (!found) {
            return std::unexpected(found.error());
        }
        web_context = *found;
        // The game starts its own sounds and music, without waiting for a click.
        policies = adopt(
            webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    } else {
        policies = adopt(webkit_website_policies_new());
    }

    // The view starts with a floating reference; sinking it makes that reference ours, and the
    // window's container adds its own.
    record->view = GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                     content, "website-policies", policies.get(), nullptr))));
    auto* view = record->view.get();

    auto* window = GTK_WINDOW(gtk_application_window_new(application_.get()));
    record->window = retain(window);
    gtk_window_set_title(window, builder.title.c_str());
    int const width = std::max(1, static_cast<int>(builder.inner_size.width));
    int const height = std::max(1, static_cast<int>(builder.inner_size.height));
    gtk_window_set_default_size(window, width, height);
    if (builder.resizable == Resizable::No) {
        // A fixed window takes its content's request as its size.
        gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
        gtk_window_set_resizable(window, FALSE);
    } else if (builder.min_inner_size) {
        gtk_widget_set_size_request(GTK_WIDGET(view),
                                    std::max(1, static_cast<int>(builder.min_inner_size->width)),
                                    std::max(1, static_cast<int>(builder.min_inner_size->height)));
    }
    if (builder.position) {
        gtk_window_move(window, static_cast<int>(builder.position->x),
                        static_cast<int>(builder.position->y));
    } else {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (builder.window_focus == Focus::Leave) {
        gtk_window_set_focus_on_map(window, FALSE);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    if (builder.webview_focus == Focus::Take) {
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }

    auto tag = [&] { return std::make_unique<WindowTag>(WindowTag{this, builder.label}); };
    connect_owned(window, "delete-event", G_CALLBACK(on_delete_event), tag());
    connect_owned(window, "destroy", G_CALLBACK(on_destroy), tag());
    connect_owned(window, "focus-in-event", G_CALLBACK(on_focus_in), tag());
    connect_owned(window, "focus-out-event", G_CALLBACK(on_focus_out), tag());
    connect_owned(view, "load-changed", G_CALLBACK(on_load_changed), tag());
    if (record->has_interface) {
        connect_owned(view, "decide-policy", G_CALLBACK(on_decide_policy), tag());
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    }

    records_.emplace(builder.label, std::move(record));
    {
        std::lock_guard guard(mutex_);
        labels_.insert(builder.label);
    }
    webkit_web_view_load_uri(view, address.c_str());
    if (builder.visibility == Visibility::Visible) {
        gtk_widget_show(GTK_WIDGET(window));
    }
    return std::make_shared<GtkWindowHandle>(weak_from_this(), builder.label);
}

void GtkShell::window_event(std::string const& label, WindowEventKind kind) {
    auto* record = find_record(label);
    if (record != nullptr && record->on_event) {
        auto handler = record->on_event; // the handler may close windows, even this one
        handler(WindowEvent{label, kind});
    }
}

void GtkShell::window_destroyed(std::string const& label) {
    auto found = records_.find(label);
    if (found == records_.end()) {
        return;
    }
    auto record = std::move(found->second);
    records_.erase(found);
    {
        std::lock_guard guard(mutex_);
        labels_.erase(label);
    }
    bridge_.forget_window(label);
    if (record->on_event) {
        record->on_event(WindowEvent{label, WindowEventKind::Destroyed});
    }
    // Like a desktop program, the shell ends when its last window is gone.
    if (records_.empty() && setup_done_) {
        g_application_quit(G_APPLICATION(application_.get()));
    }
}

std::string GtkShell::label_of(WebKitWebView* view) const {
    for (auto const& [label, record] : records_) {
        if (record->view.get() == view) {
            return label;
        }
    }
    return {};
}

} // namespace zarvo::shell::gtk
