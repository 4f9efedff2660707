#pragma once

// An in-process fake of the shell for unit tests. It keeps what the program did (windows with
// their builders and operations, emitted events, evaluated scripts, exits, restarts, dialogs) and
// lets a test act as a page: call the bridge from a window and send requests to the scheme
// handler. It runs the real bridge and permission table. Every call is safe from any thread;
// tasks given to `run_on_main_thread` wait until the test calls `run_main_tasks`.

#include "shell/bridge.hpp"
#include "shell/shell.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace zarvo::shell::fake {

class FakeApp;

class FakeWindow final : public Window {
public:
    FakeWindow(FakeApp& app, WindowBuilder builder);

    std::string const& label() const override { return label_; }
    std::expected<void, std::string> show() override;
    std::expected<void, std::string> hide() override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> set_focus() override;
    std::expected<void, std::string> close() override;
    std::expected<void, std::string> move_to(Position physical) override;
    std::expected<bool, std::string> is_visible() override;
    std::expected<void, std::string> evaluate_script(std::string script) override;

    // What the program asked of this window.
    WindowBuilder const& builder() const { return builder_; }
    bool visible() const;
    std::optional<Position> position() const; // the last move, else the builder's position
    std::vector<std::string> scripts() const; // evaluated, in order
    // Every operation by name, in order: "show", "hide", "unminimize", "focus", "close", "move".
    std::vector<std::string> operations() const;
    bool gone() const;

private:
    friend class FakeApp;
    std::expected<void, std::string> record(std::string operation);

    FakeApp& app_;
    std::string label_;
    WindowBuilder builder_;
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    bool visible_;
    bool gone_ = false;
    std::optional<Position> position_;
    std::vector<std::string> scripts_;
    std::vector<std::string> operations_;
};

// The outcome of a page's call, filled in when the reply is answered (on any thread).
class CallOutcome {
public:
    bool answered() const;
    std::optional<std::string> value() const; // JSON text when resolved
    std::optional<std::string> error() const; // text when rejected
    // Blocks until answered (tests answer on other threads).
    void wait() const;

private:
    friend class FakeApp;
    friend class OutcomeSink;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::string> value_;
    std::optional<std::string> error_;
};

class ResponseOutcome {
public:
    bool answered() const;
    bool failed() const; // dropped unanswered
    std::optional<SchemeResponse> response() const;
    void wait() const;

private:
    friend class FakeApp;
    friend class ResponseSink;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<SchemeResponse> response_;
    bool failed_ = false;
};

struct RecordedEmit {
    std::string name;
    std::string payload;
};

struct FakeOptions {
    std::string app_id = "test.zarvoonline.www";
    std::string product_name = "Zarvo Online";
    std::string version = "0.2.0";
    AssetTable assets = builtin_assets();
    PermissionTable permissions = builtin_permission_table();
    CommandHandler on_command;
    SchemeHandler on_scheme;
    SecondInstanceHandler on_second_instance;
    UserFolders folders;
    std::filesystem::path executable = "/opt/zarvo/zarvo-launcher";
    // Labels whose create_window fails with the text given (a window the toolkit cannot build).
    std::map<std::string, std::string> window_errors;
};

class FakeApp final : public App {
public:
    explicit FakeApp(FakeOptions options = {});

    // ---- App ----
    void emit(std::string_view name, std::string_view payload_json) override;
    std::filesystem::path resource_dir() const override {
        return options_.executable.parent_path();
    }
    std::shared_ptr<Window> get_window(std::string_view label) override;
    std::vector<std::shared_ptr<Window>> windows() override;
    std::expected<std::shared_ptr<Window>, std::string>
    create_window(WindowBuilder builder) override;
    bool run_on_main_thread(std::function<void()> task) override;
    void exit(int code) override;
    void restart() override;
    UserFolders const& folders() const override { return options_.folders; }
    std::filesystem::path executable_path() const override { return options_.executable; }
    std::string const& app_id() const override { return options_.app_id; }
    std::string const& product_name() const override { return options_.product_name; }
    std::string const& version() const override { return options_.version; }
    void ask(QuestionDialog dialog, std::function<void(bool)> answer) override;
    void pick_folder(FolderDialog dialog,
                     std::function<void(std::optional<std::filesystem::path>)> answer) override;

    // ---- the test's side ----
    // The page of `window_label` calls `command`. `page_uri` defaults to the window's own page.
    std::shared_ptr<CallOutcome> call(std::string_view window_label, std::string_view command,
                                      std::string_view args_json = "{}",
                                      std::optional<std::string> page_uri = std::nullopt);
    // The relay's raw message, as the backend hands it over.
    std::shared_ptr<CallOutcome> post_message(std::string_view window_label,
                                              std::string_view page_uri, std::string_view message);
    // A request of the "zarvo" scheme.
    std::shared_ptr<ResponseOutcome> request(SchemeRequest request);
    // A second start of the program.
    void second_start(SecondStart start);
    // The user closes a window: close requested, then destroyed.
    void user_closes(std::string_view label);
    // Runs the queued main-thread tasks (also those they queue); returns how many ran.
    std::size_t run_main_tasks();

    std::shared_ptr<FakeWindow> window(std::string_view label); // the concrete open window
    std::vector<RecordedEmit> emitted() const;
    // The event details the bridge delivered to the page of `label`, in order.
    std::vector<std::string> delivered(std::string_view label) const;
    std::vector<std::string> created_labels() const; // every window ever created, in order
    std::optional<int> exit_code() const;
    int restarts() const;

    void answer_questions(bool yes);                                  // default: no
    void answer_folder_dialogs(std::optional<std::filesystem::path>); // default: cancel
    std::vector<QuestionDialog> questions() const;
    std::vector<FolderDialog> folder_dialogs() const;

    Bridge& bridge() { return bridge_; }

private:
    friend class FakeWindow;
    void destroy_window(std::string const& label);
    void deliver(std::vector<Delivery> list);

    FakeOptions options_;
    Bridge bridge_;
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
    std::vector<std::string> created_;
    std::vector<RecordedEmit> emitted_;
    std::map<std::string, std::vector<std::string>, std::less<>> delivered_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> exit_code_;
    int restarts_ = 0;
    bool answer_yes_ = false;
    std::optional<std::filesystem::path> folder_answer_;
    std::vector<QuestionDialog> questions_;
    std::vector<FolderDialog> folder_dialogs_;
};

} // namespace zarvo::shell::fake
