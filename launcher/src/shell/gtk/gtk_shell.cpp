// The GTK 3 + WebKitGTK 4.1 backend of the shell: one GtkApplication (which also gives the
// single-instance hand-over over D-Bus), one WebKitWebContext with explicit data and cache
// folders, and per window a GtkApplicationWindow holding a WebKitWebView with a user-content
// manager of its own.

#include "shell/bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace zarvo::shell {

namespace {

using gtk::adopt;
using gtk::GObjectPtr;
using gtk::retain;

// Heap-held callback data for a signal connection, freed by GLib when the handler goes.
template <typename T>
void connect_owned(gpointer instance, char const* signal, GCallback callback,
                   std::unique_ptr<T> data) {
    g_signal_connect_data(
        instance, signal, callback, data.release(),
        [](gpointer memory, GClosure*) { std::unique_ptr<T>(static_cast<T*>(memory)); },
        GConnectFlags{});
}

// "https://" and a host name (letters, digits, "-" and "."), nothing else: the prefix that the
// web process matches must end exactly at the origin.
bool valid_scheme_origin(std::string_view origin) {
    std::string_view const prefix = "https://";
    if (!origin.starts_with(prefix) || origin.size() == prefix.size()) {
        return false;
    }
    for (char c : origin.substr(prefix.size())) {
        if (!g_ascii_isalnum(c) && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

std::string no_window_text(std::string_view label) {
    return "shell: no window " + std::string(label);
}

class GtkShell;

// One window as the main thread knows it.
struct WindowRecord {
    std::string label;
    GObjectPtr<GtkWindow> window;
    GObjectPtr<WebKitWebView> view;
    GObjectPtr<WebKitUserContentManager> content;
    WindowEventHandler on_event;
    bool has_interface = false;
};

// What a signal of a window needs to find its way back: the shell and the window's label.
struct WindowTag {
    GtkShell* shell;
    std::string label;
};

class GtkShell final : public App, public std::enable_shared_from_this<GtkShell> {
public:
    GtkShell(ShellOptions options, UserFolders folders, std::filesystem::path executable)
        : options_(std::move(options)), folders_(std::move(folders)),
          executable_(std::move(executable)), main_thread_(std::this_thread::get_id()),
          bridge_(*this, options_.permissions, options_.assets, options_.on_command,
                  [this](std::vector<Delivery> list) { deliver(std::move(list)); }) {}

    std::expected<int, std::string> run();

    // ---- AppHandle / App ----
    void emit(std::string_view name, std::string_view payload_json) override {
        deliver(bridge_.deliveries(name, payload_json));
    }
    std::filesystem::path resource_dir() const override { return executable_.parent_path(); }
    std::shared_ptr<Window> get_window(std::string_view label) override;
    std::vector<std::shared_ptr<Window>> windows() override;
    std::expected<std::shared_ptr<Window>, std::string> create_window(WindowBuilder) override;
    bool run_on_main_thread(std::function<void()> task) override { return post(std::move(task)); }
    void exit(int code) override {
        exit_code_ = code;
        post([this] { g_application_quit(G_APPLICATION(application_.get())); });
    }
    void restart() override {
        post([this] {
            release_instance_name();
            restart_requested_ = true;
            g_application_quit(G_APPLICATION(application_.get()));
        });
    }
    UserFolders const& folders() const override { return folders_; }
    std::filesystem::path executable_path() const override { return executable_; }
    std::string const& app_id() const override { return options_.app_id; }
    std::string const& product_name() const override { return options_.product_name; }
    std::string const& version() const override { return options_.version; }
    void ask(QuestionDialog dialog, std::function<void(bool)> answer) override;
    void pick_folder(FolderDialog dialog,
                     std::function<void(std::optional<std::filesystem::path>)> answer) override;

    // ---- main-thread machinery ----
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    bool post(std::function<void()> task);

    // Runs `body` on the main thread and returns its result; directly when already there.
    template <typename T>
    std::expected<T, std::string>
    call_on_main(std::function<std::expected<T, std::string>()> body) {
        if (on_main_thread()) {
            return body();
        }
        auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
        auto future = promise->get_future();
        if (!post([promise, body = std::move(body)] { promise->set_value(body()); })) {
            return std::unexpected(std::string(loop_ended_error));
        }
        try {
            return future.get();
        } catch (std::future_error const&) {
            // The task was dropped because the loop ended before it ran.
            return std::unexpected(std::string(loop_ended_error));
        }
    }

    WindowRecord* find_record(std::string_view label) {
        auto found = records_.find(label);
        return found == records_.end() ? nullptr : found->second.get();
    }

    Bridge& bridge() { return bridge_; }
    AssetTable const& assets() const { return options_.assets; }
    SchemeHandler const& scheme_handler() const { return options_.on_scheme; }

private:
    friend struct Signals;

    void deliver(std::vector<Delivery> list);
    void drain();
    void window_event(std::string const& label, WindowEventKind kind);
    void scheme_request(WebKitURISchemeRequest* request);
    void app_scheme_request(WebKitURISchemeRequest* request);
    std::string label_of(WebKitWebView* view) const;
    std::expected<std::shared_ptr<Window>, std::string> build_window(WindowBuilder builder);
    void window_destroyed(std::string const& label);
    int command_line(GApplicationCommandLine* command_line);
    void teardown();
    void release_instance_name();
    void route_origins_to_scheme();

    ShellOptions options_;
    UserFolders folders_;
    std::filesystem::path executable_;
    std::thread::id main_thread_;
    Bridge bridge_;

    GObjectPtr<GtkApplication> application_;
    GObjectPtr<WebKitWebContext> context_;
    bool setup_done_ = false;
    std::optional<std::string> setup_error_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> restart_requested_{false};

    // Main thread only.
    std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> records_;

    std::mutex mutex_;
    // Guarded by mutex_: the queue of main-thread tasks, whether a drain is scheduled, whether
    // the loop has ended, and the labels of the open windows (for lookups from any thread).
    std::deque<std::function<void()>> tasks_;
    guint drain_source_ = 0;
    bool closed_ = false;
    std::set<std::string, std::less<>> labels_;
};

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

// ---- Handles released on the main thread ----

// WebKit objects must be released on the main thread. A shared handle whose last holder may be any
// thread: released at once on the main thread, else queued there; when the loop has ended (or the
// shell is gone) the object is left to the process's end.
template <typename T> using MainHeld = std::shared_ptr<T>;

template <typename T>
MainHeld<T> main_held(std::weak_ptr<GtkShell> weak, T* object, void (*release)(T*)) {
    return MainHeld<T>(object, [weak = std::move(weak), release](T* held) {
        auto shell = weak.lock();
        if (!shell) {
            return;
        }
        if (shell->on_main_thread()) {
            release(held);
            return;
        }
        shell->post([held, release] { release(held); });
    });
}

void release_reply(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_unref(reply);
}
template <typename T> void release_object(T* object) {
    g_object_unref(object);
}

class ScriptReplySink final : public Reply::Sink {
public:
    ScriptReplySink(std::weak_ptr<GtkShell> shell, WebKitScriptMessageReply* reply,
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
        auto task = [reply = std::move(reply_), context = std::move(context_), deliver] {
            deliver(reply.get(), context.get());
        };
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

class SchemeSink final : public SchemeResponder::Sink {
public:
    SchemeSink(std::weak_ptr<GtkShell> shell, WebKitURISchemeRequest* request)
        : shell_(shell),
          request_(main_held(shell, static_cast<WebKitURISchemeRequest*>(g_object_ref(request)),
                             release_object<WebKitURISchemeRequest>)) {}

    void respond(SchemeResponse response) override {
        on_main([response = std::move(response)](WebKitURISchemeRequest* request) {
            finish(request, response);
        });
    }
    void fail() override {
        on_main([](WebKitURISchemeRequest* request) {
            GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                "the request was dropped unanswered"));
            webkit_uri_scheme_request_finish_error(request, error.get());
        });
    }

    static void finish(WebKitURISchemeRequest* request, SchemeResponse const& response) {
        GBytesPtr bytes(g_bytes_new(response.body.data(), response.body.size()));
        auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
        auto answer = adopt(webkit_uri_scheme_response_new(
            stream.get(), static_cast<gint64>(response.body.size())));
        webkit_uri_scheme_response_set_status(answer.get(), response.status, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (auto const& [name, value] : response.headers) {
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
                webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
            }
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(answer.get(), headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, answer.get());
    }

private:
    using GErrorPtr = gtk::GErrorPtr;
    using GBytesPtr = gtk::GBytesPtr;

    template <typename Deliver> void on_main(Deliver deliver) {
        auto shell = shell_.lock();
        if (!shell) {
            return;
        }
        auto task = [request = std::move(request_), deliver] { deliver(request.get()); };
        if (shell->on_main_thread()) {
            task();
        } else {
            shell->post(std::move(task));
        }
    }

    std::weak_ptr<GtkShell> shell_;
    MainHeld<WebKitURISchemeRequest> request_;
};

// ---- Signal handlers ----

struct Signals {
    static gboolean delete_event(GtkWidget*, GdkEvent*, WindowTag* tag) {
        tag->shell->window_event(tag->label, WindowEventKind::CloseRequested);
        return FALSE; // let it close
    }
    static void destroy(GtkWidget*, WindowTag* tag) { tag->shell->window_destroyed(tag->label); }
    static gboolean focus_in(GtkWidget*, GdkEvent*, WindowTag* tag) {
        tag->shell->window_event(tag->label, WindowEventKind::Focused);
        return FALSE;
    }
    static gboolean focus_out(GtkWidget*, GdkEvent*, WindowTag* tag) {
        tag->shell->window_event(tag->label, WindowEventKind::Unfocused);
        return FALSE;
    }
    static void load_changed(WebKitWebView*, WebKitLoadEvent event, WindowTag* tag) {
        if (event == WEBKIT_LOAD_STARTED) {
            // A new page: the old page's listeners must not receive the new page's events.
            tag->shell->bridge().forget_window(tag->label);
        }
    }

    // "main" stays on the program's own pages: any other navigation, and every new window it
    // asks for, is refused.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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
        bool const allowed = is_local_page(address, tag->shell->assets()) ||
                             address == "about:blank" || address == "about:srcdoc";
        if (!allowed) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean bridge_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, WindowTag* tag) {
        auto* shell = tag->shell;
        auto sink = std::make_shared<ScriptReplySink>(shell->weak_from_this(), reply,
                                                      jsc_value_get_context(value));
        Reply answer(sink);
        if (!jsc_value_is_string(value)) {
            std::move(answer).reject("shell: malformed call");
            return TRUE;
        }
        gtk::GCharPtr text(jsc_value_to_string(value));
        auto* record = shell->find_record(tag->label);
        char const* page =
            record != nullptr ? webkit_web_view_get_uri(record->view.get()) : nullptr;
        shell->bridge().handle_message(tag->label, page != nullptr ? page : "", text.get(),
                                       std::move(answer));
        return TRUE;
    }

    static int command_line(GApplication*, GApplicationCommandLine* command_line, GtkShell* shell) {
        return shell->command_line(command_line);
    }

    static void game_scheme(WebKitURISchemeRequest* request, GtkShell* shell) {
        shell->scheme_request(request);
    }
    static void app_scheme(WebKitURISchemeRequest* request, GtkShell* shell) {
        shell->app_scheme_request(request);
    }
};

// ---- GtkShell ----

bool GtkShell::post(std::function<void()> task) {
    std::lock_guard guard(mutex_);
    if (closed_) {
        return false;
    }
    tasks_.push_back(std::move(task));
    if (drain_source_ == 0) {
        drain_source_ = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->drain();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
    return true;
}

void GtkShell::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard guard(mutex_);
        batch.swap(tasks_);
        drain_source_ = 0;
    }
    for (auto& task : batch) {
        task();
    }
}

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
    std::string address;
    if (auto const* page = std::get_if<AppPage>(&builder.content)) {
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
    record->has_interface = builder.label == launcher_window_label;
    record->content = adopt(webkit_user_content_manager_new());
    auto* content = record->content.get();

    for (auto const& source : builder.init_scripts) {
        gtk::UserScriptPtr script(
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content, script.get());
    }
    if (record->has_interface) {
        std::string const interface_source(page_interface_script());
        gtk::UserScriptPtr interface_script(
            webkit_user_script_new(interface_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content, interface_script.get());
        std::string const relay_source(bridge_relay_script());
        std::string const world(bridge_world);
        gtk::UserScriptPtr relay(webkit_user_script_new_for_world(
            relay_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr));
        webkit_user_content_manager_add_script(content, relay.get());
        std::string const handler(bridge_handler_name);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, handler.c_str(), world.c_str());
        connect_owned(content, ("script-message-with-reply-received::" + handler).c_str(),
                      G_CALLBACK(Signals::bridge_message),
                      std::make_unique<WindowTag>(WindowTag{this, builder.label}));
    }

    // The view starts with a floating reference; sinking it makes that reference ours, and the
    // window's container adds its own.
    record->view = GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                       "user-content-manager", content, nullptr))));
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
    connect_owned(window, "delete-event", G_CALLBACK(Signals::delete_event), tag());
    connect_owned(window, "destroy", G_CALLBACK(Signals::destroy), tag());
    connect_owned(window, "focus-in-event", G_CALLBACK(Signals::focus_in), tag());
    connect_owned(window, "focus-out-event", G_CALLBACK(Signals::focus_out), tag());
    connect_owned(view, "load-changed", G_CALLBACK(Signals::load_changed), tag());
    if (record->has_interface) {
        connect_owned(view, "decide-policy", G_CALLBACK(Signals::decide_policy), tag());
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

void GtkShell::scheme_request(WebKitURISchemeRequest* request) {
    SchemeRequest facts;
    facts.window_label = label_of(webkit_uri_scheme_request_get_web_view(request));
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    facts.method = method != nullptr ? method : "GET";
    facts.uri = webkit_uri_scheme_request_get_uri(request);
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](char const* name, char const* value, gpointer data) {
                static_cast<Headers*>(data)->emplace_back(name, value);
            },
            &facts.headers);
    }
    SchemeResponder responder(std::make_shared<SchemeSink>(weak_from_this(), request));
    if (!options_.on_scheme) {
        std::move(responder).respond(
            SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"});
        return;
    }
    auto body = adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!body) {
        options_.on_scheme(std::move(facts), std::move(responder));
        return;
    }
    // The body stream is fed from the web process; it is read off the main thread and the
    // handler then runs on the main thread as for every other request.
    auto held_body = main_held(weak_from_this(), body.release(), release_object<GInputStream>);
    auto state = std::make_shared<std::pair<SchemeRequest, SchemeResponder>>(std::move(facts),
                                                                             std::move(responder));
    try {
        std::thread([weak = weak_from_this(), held_body, state] {
            char buffer[16384];
            while (true) {
                gssize const got =
                    g_input_stream_read(held_body.get(), buffer, sizeof buffer, nullptr, nullptr);
                if (got <= 0) {
                    break;
                }
                state->first.body.append(buffer, static_cast<size_t>(got));
            }
            // The shell may have ended meanwhile; then the request is dropped (and fails).
            if (auto shell = weak.lock()) {
                auto* raw = shell.get();
                raw->post([raw, state] {
                    raw->options_.on_scheme(std::move(state->first), std::move(state->second));
                });
            }
        }).detach();
    } catch (std::system_error const&) {
        std::move(state->second)
            .respond(SchemeResponse{500, {{"Content-Type", "text/plain"}}, "no thread"});
    }
}

void GtkShell::app_scheme_request(WebKitURISchemeRequest* request) {
    auto respond = [request](std::uint16_t status, std::string_view type, std::string body) {
        SchemeSink::finish(request, SchemeResponse{status,
                                                   {{"Content-Type", std::string(type)},
                                                    {"Cache-Control", "no-cache"}},
                                                   std::move(body)});
    };
    // The program's own pages are for the launcher window only.
    if (label_of(webkit_uri_scheme_request_get_web_view(request)) != launcher_window_label) {
        respond(403, "text/plain", "forbidden");
        return;
    }
    auto path = app_page_path(webkit_uri_scheme_request_get_uri(request));
    auto asset = path ? options_.assets.find(*path) : std::nullopt;
    if (!asset) {
        respond(404, "text/plain", "not found");
        return;
    }
    auto bytes = decompress(*asset);
    if (!bytes) {
        respond(500, "text/plain", bytes.error());
        return;
    }
    respond(200, asset->content_type, std::move(*bytes));
}

void GtkShell::ask(QuestionDialog dialog, std::function<void(bool)> answer) {
    post([this, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
        auto* parent = find_record(launcher_window_label);
        GtkMessageType const type = dialog.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                                    : dialog.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_QUESTION;
        auto* widget =
            gtk_message_dialog_new(parent ? parent->window.get() : nullptr, GTK_DIALOG_MODAL, type,
                                   GTK_BUTTONS_YES_NO, "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        using Answer = std::function<void(bool)>;
        connect_owned(widget, "response",
                      G_CALLBACK(+[](GtkDialog* self, gint response, Answer* callback) {
                          auto call = std::move(*callback);
                          gtk_widget_destroy(GTK_WIDGET(self));
                          call(response == GTK_RESPONSE_YES);
                      }),
                      std::make_unique<Answer>(std::move(answer)));
        gtk_widget_show(widget);
    });
}

void GtkShell::pick_folder(FolderDialog dialog,
                           std::function<void(std::optional<std::filesystem::path>)> answer) {
    post([this, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
        auto* parent = find_record(launcher_window_label);
        auto* chooser = gtk_file_chooser_native_new(
            dialog.title.c_str(), parent ? parent->window.get() : nullptr,
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
        if (dialog.default_path) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                                dialog.default_path->c_str());
        }
        using Answer = std::function<void(std::optional<std::filesystem::path>)>;
        connect_owned(chooser, "response",
                      G_CALLBACK(+[](GtkNativeDialog* self, gint response, Answer* callback) {
                          std::optional<std::filesystem::path> folder;
                          if (response == GTK_RESPONSE_ACCEPT) {
                              gtk::GCharPtr name(
                                  gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self)));
                              if (name) {
                                  folder = std::filesystem::path(name.get());
                              }
                          }
                          auto call = std::move(*callback);
                          call(std::move(folder));
                          g_object_unref(self); // the reference taken by _new
                      }),
                      std::make_unique<Answer>(std::move(answer)));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

int GtkShell::command_line(GApplicationCommandLine* command_line) {
    int count = 0;
    gtk::GStrvPtr arguments(g_application_command_line_get_arguments(command_line, &count));
    if (g_application_command_line_get_is_remote(command_line)) {
        SecondStart start;
        for (int index = 0; index < count; ++index) {
            start.arguments.emplace_back(arguments.get()[index]);
        }
        if (char const* folder = g_application_command_line_get_cwd(command_line)) {
            start.working_dir = folder;
        }
        if (options_.on_second_instance) {
            options_.on_second_instance(*this, std::move(start));
        }
        return 0;
    }
    if (!setup_done_) {
        setup_done_ = true;
        g_application_hold(G_APPLICATION(application_.get()));
        if (options_.on_setup) {
            if (auto result = options_.on_setup(*this); !result) {
                setup_error_ = result.error();
                g_application_quit(G_APPLICATION(application_.get()));
            }
        }
    }
    return 0;
}

// The fresh start after a restart must find the single-instance name free, or it would hand
// itself over to the process it replaces. The bus may notice the old connection's end only after
// the new one asks for the name, so the name is given back explicitly, with the bus's answer
// awaited, while the application is still registered and before the program runs again.
void GtkShell::release_instance_name() {
    auto* connection = g_application_get_dbus_connection(G_APPLICATION(application_.get()));
    if (connection == nullptr) {
        return;
    }
    gtk::GVariantPtr answer(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", options_.app_id.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
}

// The origins' requests are rewritten inside the web process, by the extension built beside
// this library (web_extension/): the program file's folder holds it once installed, the build
// tree before.
void GtkShell::route_origins_to_scheme() {
    std::filesystem::path folder = executable_.parent_path() / "webkit-extensions";
    std::error_code error;
    if (!std::filesystem::exists(folder / ZARVO_SHELL_WEB_EXTENSION_NAME, error)) {
        folder = ZARVO_SHELL_WEB_EXTENSION_DIR;
    }
    GVariantBuilder routes;
    g_variant_builder_init(&routes, G_VARIANT_TYPE("a(ss)"));
    for (auto const& origin : options_.scheme_origins) {
        auto const host = origin.substr(std::string_view("https://").size());
        auto const from = origin + "/";
        auto const to = std::string(game_scheme) + "://" + host + "/";
        g_variant_builder_add(&routes, "(ss)", from.c_str(), to.c_str());
    }
    webkit_web_context_set_web_extensions_directory(context_.get(), folder.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_.get(), g_variant_builder_end(&routes)); // takes the floating reference
}

void GtkShell::teardown() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
        if (drain_source_ != 0) {
            g_source_remove(drain_source_);
            drain_source_ = 0;
        }
    }
    dropped.clear(); // waiting callers learn that the loop has ended
    for (auto& [label, record] : records_) {
        record->on_event = nullptr; // the program hears no events of the shell's own clean-up
    }
    while (!records_.empty()) {
        auto window = retain(records_.begin()->second->window.get());
        std::string const label = records_.begin()->first;
        gtk_widget_destroy(GTK_WIDGET(window.get()));
        records_.erase(label); // in case the destroy signal did not reach us
    }
    // Let the windows' last events run; bounded, so a source that keeps firing cannot hold us.
    for (int round = 0; round < 1000 && g_main_context_iteration(nullptr, FALSE); ++round) {
    }
}

// The languages of the user's locale settings (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) as language
// tags, most wanted first. Left alone, WebKit takes its languages from the process locale, which
// stays "C" wherever the locale that LANG names is not installed: the page would then choose
// English for a Turkish player.
std::vector<std::string> preferred_languages() {
    std::vector<std::string> tags;
    for (auto const* const* name = g_get_language_names(); *name != nullptr; ++name) {
        std::string tag(*name);
        if (tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos) {
            continue;
        }
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
            tags.push_back(std::move(tag));
        }
    }
    return tags;
}

std::expected<int, std::string> GtkShell::run() {
    std::string const data = (folders_.data / "webview").string();
    std::string const cache = (folders_.cache / "webview").string();
    auto manager = adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    auto const languages = preferred_languages();
    if (!languages.empty()) {
        std::vector<char const*> names;
        for (auto const& language : languages) {
            names.push_back(language.c_str());
        }
        names.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context_.get(), names.data());
    }
    auto* security = webkit_web_context_get_security_manager(context_.get());
    std::string const game(game_scheme);
    std::string const app(app_scheme);
    webkit_web_context_register_uri_scheme(
        context_.get(), game.c_str(),
        reinterpret_cast<WebKitURISchemeRequestCallback>(Signals::game_scheme), this, nullptr);
    webkit_web_context_register_uri_scheme(
        context_.get(), app.c_str(),
        reinterpret_cast<WebKitURISchemeRequestCallback>(Signals::app_scheme), this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, game.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, game.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, app.c_str());
    if (!options_.scheme_origins.empty()) {
        route_origins_to_scheme();
    }

    application_ =
        adopt(gtk_application_new(options_.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    g_signal_connect(application_.get(), "command-line", G_CALLBACK(Signals::command_line), this);

    std::vector<std::string> arguments = options_.arguments;
    if (arguments.empty()) {
        arguments.push_back(executable_.string());
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int const status = g_application_run(G_APPLICATION(application_.get()),
                                         static_cast<int>(arguments.size()), argv.data());
    teardown();
    bool const primary = setup_done_;
    application_.reset();
    context_.reset();
    if (setup_error_) {
        return std::unexpected(*setup_error_);
    }
    if (!primary) {
        return status; // a second start: handed over
    }
    if (restart_requested_) {
        std::vector<std::string> again = options_.arguments;
        if (again.empty()) {
            again.push_back(executable_.string());
        }
        std::vector<char*> again_argv;
        for (auto& argument : again) {
            again_argv.push_back(argument.data());
        }
        again_argv.push_back(nullptr);
        ::execv(executable_.c_str(), again_argv.data());
        return std::unexpected("shell: cannot restart the program: " +
                               std::string(std::strerror(errno)));
    }
    return exit_code_.load();
}

} // namespace

std::expected<int, std::string> run(ShellOptions options) {
    // Overlay scrollbars keep the web process busy while idle; this must be set before GTK starts.
    ::setenv("GTK_OVERLAY_SCROLLING", "0", 1);
    if (!g_application_id_is_valid(options.app_id.c_str())) {
        return std::unexpected("shell: bad application identifier");
    }
    for (auto const& origin : options.scheme_origins) {
        if (!valid_scheme_origin(origin)) {
            return std::unexpected("shell: bad scheme origin " + origin);
        }
    }
    auto folders = user_folders(options.app_id);
    if (!folders) {
        return std::unexpected(folders.error());
    }
    auto executable = current_executable();
    if (!executable) {
        return std::unexpected(executable.error());
    }
    auto shell =
        std::make_shared<GtkShell>(std::move(options), std::move(*folders), std::move(*executable));
    auto code = shell->run();
    // Detached workers (a check, the background download, a scheme request) hold the application
    // handle and may still emit into it while the program ends. Once the loop has ended their
    // calls fail at once, but only while the shell object exists: keep it for the rest of the
    // process, which ends right after this returns.
    static std::vector<std::shared_ptr<GtkShell>> kept_alive;
    kept_alive.push_back(std::move(shell));
    return code;
}

} // namespace zarvo::shell
