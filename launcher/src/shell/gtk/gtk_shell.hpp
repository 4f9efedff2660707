#pragma once

// The GTK 3 + WebKitGTK 4.1 backend of the shell, shared by its files (one per concern):
//
//   gtk_shell.cpp        start, web context, event loop, teardown, `shell::run`
//   main_thread.cpp      the queue of tasks for the main thread
//   windows.cpp          windows, their handles and signals, the page interface's messages
//   schemes.cpp          the "zarvo" and "zarvo-app" schemes
//   game_profile.cpp     the game windows' own web context
//   site_proxy.cpp       the proxy that serves the game site's https origin (site_proxy.hpp)
//   site_certificate.cpp its certificate; connect_request.cpp the one piece of HTTP it reads
//   dialogs.cpp          the question and folder dialogs
//   single_instance.cpp  the hand-over of a second start, and the restart
//
// One GtkApplication (which also gives the single-instance hand-over over D-Bus), one
// WebKitWebContext with explicit data and cache folders, and per window a GtkApplicationWindow
// holding a WebKitWebView with a user-content manager of its own.
//
// Threads: everything here runs on the main thread unless its comment says "any thread".

#include "shell/bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace zarvo::shell::gtk {

// Heap-held callback data for a signal connection, freed by GLib when the handler goes.
template <typename T>
void connect_owned(gpointer instance, char const* signal, GCallback callback,
                   std::unique_ptr<T> data) {
    g_signal_connect_data(
        instance, signal, callback, data.release(),
        [](gpointer memory, GClosure*) { std::unique_ptr<T>(static_cast<T*>(memory)); },
        GConnectFlags{});
}

std::string no_window_text(std::string_view label);

// Runs `body` inside a toolkit callback. An exception must never unwind through the toolkit's C
// frames (the program would end there): it is written as one line, "shell: <where>: <what>", and
// goes no further. A reply or responder that `body` dropped unanswered still answers the page.
template <typename Body> void shielded(char const* where, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "shell: %s: %s\n", where, error.what());
    } catch (...) {
        std::fprintf(stderr, "shell: %s: an unknown exception\n", where);
    }
}

// The languages of the user's locale settings as language tags, most wanted first, set on every
// web context.
void set_preferred_languages(WebKitWebContext* context);

class GtkShell;
class SiteProxy;

// One window as the main thread knows it.
struct WindowRecord {
    std::string label;
    GObjectPtr<GtkWindow> window;
    GObjectPtr<WebKitWebView> view;
    GObjectPtr<WebKitUserContentManager> content;
    WindowEventHandler on_event;
    WebProfile profile = WebProfile::Launcher;
    bool has_interface = false;
};

// What a signal of a window needs to find its way back: the shell and the window's label.
struct WindowTag {
    GtkShell* shell;
    std::string label;
};

class GtkShell final : public App, public std::enable_shared_from_this<GtkShell> {
public:
    GtkShell(ShellOptions options, UserFolders folders, std::filesystem::path executable);
    ~GtkShell() override;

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
    void exit(int code) override;
    void restart() override;
    UserFolders const& folders() const override { return folders_; }
    std::filesystem::path executable_path() const override { return executable_; }
    std::string const& app_id() const override { return options_.app_id; }
    std::string const& product_name() const override { return options_.product_name; }
    std::string const& version() const override { return options_.version; }
    void ask(QuestionDialog dialog, std::function<void(bool)> answer) override;
    void pick_folder(FolderDialog dialog,
                     std::function<void(std::optional<std::filesystem::path>)> answer) override;

    // ---- the main-thread queue (main_thread.cpp) ----
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // Any thread; does not wait. False once the loop has ended (the task is dropped).
    bool post(std::function<void()> task);

    // Any thread. Runs `body` on the main thread and returns its result; directly when already
    // there.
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

    // ---- windows (windows.cpp) ----
    WindowRecord* find_record(std::string_view label) {
        auto found = records_.find(label);
        return found == records_.end() ? nullptr : found->second.get();
    }
    std::string label_of(WebKitWebView* view) const;
    void window_event(std::string const& label, WindowEventKind kind);
    void window_destroyed(std::string const& label);

    // ---- schemes (schemes.cpp) ----
    // The "zarvo" scheme on every profile's context, "zarvo-app" on the launcher's only.
    void register_schemes(WebKitWebContext* context, WebProfile profile);
    void scheme_request(WebKitURISchemeRequest* request);
    void app_scheme_request(WebKitURISchemeRequest* request);

    // ---- the game profile (game_profile.cpp) ----
    // The web context of `WebProfile::Game` windows, made at the first one's build, with the
    // site proxy started then when a game site is set.
    std::expected<WebKitWebContext*, std::string> game_web_context();
    // A request of the game site from the proxy, handed to the scheme handler.
    void site_request(SchemeRequest request, SchemeResponder responder);
    void stop_site_proxy();

    // ---- single instance and restart (single_instance.cpp) ----
    int command_line(GApplicationCommandLine* command_line);
    void release_instance_name();
    // Replaces the process with a fresh start of the program; returns only on failure.
    std::expected<int, std::string> reexecute();

    Bridge& bridge() { return bridge_; }
    AssetTable const& assets() const { return options_.assets; }
    SchemeHandler const& scheme_handler() const { return options_.on_scheme; }

private:
    void deliver(std::vector<Delivery> list);
    void drain();
    void close_queue();
    std::expected<std::shared_ptr<Window>, std::string> build_window(WindowBuilder builder);
    void teardown();

    ShellOptions options_;
    UserFolders folders_;
    std::filesystem::path executable_;
    std::thread::id main_thread_;
    Bridge bridge_;

    GObjectPtr<GtkApplication> application_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitWebContext> game_context_; // main thread only; none before a game window
    std::unique_ptr<SiteProxy> site_proxy_;     // main thread only; with the game context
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

template <typename T> void release_object(T* object) {
    g_object_unref(object);
}

} // namespace zarvo::shell::gtk
