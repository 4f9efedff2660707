/*
 * Stands in for a windowing backend by keeping everything in memory: a page's call goes through
 * post_message into the real bridge, and the answer comes back through a sink into an outcome
 * object the test holds. Events go the other way, from emit through the bridge's listeners to a
 * list per window. The app and each window and outcome have their own mutex, which is not
 * recursive, so event handlers, dialog answers and queued tasks run with none of these locks held.
 * Work for the main thread stays queued until run_main_tasks.
 */
#include "shell/fake/fake_app.hpp"

#include <nlohmann/json.hpp>

namespace zarvo::shell::fake {

// ---- outcomes ----

class OutcomeSink final : public Reply::Sink {
public:
    explicit OutcomeSink(std::shared_ptr<CallOutcome> outcome) : outcome_(std::move(outcome)) {}
    void resolve(std::string json) override { settle(std::move(json), std::nullopt); }
    void reject(std::string text) override { settle(std::nullopt, std::move(text)); }

private:
    // Both fields are replaced under one lock, so a reader sees one whole answer: resolve("1")
    // leaves the value "1" and no error, and reject("no") leaves the reverse.
    void settle(std::optional<std::string> value, std::optional<std::string> error) {
        std::lock_guard guard(outcome_->mutex_);
        outcome_->value_ = std::move(value);
        outcome_->error_ = std::move(error);
        outcome_->changed_.notify_all();
    }
    std::shared_ptr<CallOutcome> outcome_;
};

bool CallOutcome::answered() const {
    std::lock_guard guard(mutex_);
    return value_ || error_;
}
std::optional<std::string> CallOutcome::value() const {
    std::lock_guard guard(mutex_);
    return value_;
}
std::optional<std::string> CallOutcome::error() const {
    std::lock_guard guard(mutex_);
    return error_;
}
// The condition is tested before sleeping, so an answer given earlier returns at once and a
// spurious wakeup goes back to sleep. There is no timeout: a reply that is not answered blocks the
// caller for good.
void CallOutcome::wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_ || error_; });
}

class ResponseSink final : public SchemeResponder::Sink {
public:
    explicit ResponseSink(std::shared_ptr<ResponseOutcome> outcome)
        : outcome_(std::move(outcome)) {}
    void respond(SchemeResponse response) override {
        std::lock_guard guard(outcome_->mutex_);
        outcome_->response_ = std::move(response);
        outcome_->changed_.notify_all();
    }
    void fail() override {
        std::lock_guard guard(outcome_->mutex_);
        outcome_->failed_ = true;
        outcome_->changed_.notify_all();
    }

private:
    std::shared_ptr<ResponseOutcome> outcome_;
};

// A failure counts as an answer too, so wait() also ends when the request is dropped.
bool ResponseOutcome::answered() const {
    std::lock_guard guard(mutex_);
    return response_.has_value() || failed_;
}
bool ResponseOutcome::failed() const {
    std::lock_guard guard(mutex_);
    return failed_;
}
std::optional<SchemeResponse> ResponseOutcome::response() const {
    std::lock_guard guard(mutex_);
    return response_;
}
void ResponseOutcome::wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return response_.has_value() || failed_; });
}

// ---- FakeWindow ----

FakeWindow::FakeWindow(FakeApp& app, WindowBuilder builder)
    : app_(app), label_(builder.label), builder_(std::move(builder)),
      visible_(builder_.visibility == Visibility::Visible), position_(builder_.position) {}

// Gate for the window's operations: a destroyed window refuses and logs nothing, so operations()
// holds only accepted calls. The mutex is released on return, so callers that go on to change a
// field must lock it again.
std::expected<void, std::string> FakeWindow::record(std::string operation) {
    std::lock_guard guard(mutex_);
    if (gone_) {
        return std::unexpected("shell: no window " + label_);
    }
    operations_.push_back(std::move(operation));
    return {};
}

std::expected<void, std::string> FakeWindow::show() {
    auto result = record("show");
    if (result) {
        std::lock_guard guard(mutex_);
        visible_ = true;
    }
    return result;
}
std::expected<void, std::string> FakeWindow::hide() {
    auto result = record("hide");
    if (result) {
        std::lock_guard guard(mutex_);
        visible_ = false;
    }
    return result;
}
std::expected<void, std::string> FakeWindow::unminimize() {
    return record("unminimize");
}
std::expected<void, std::string> FakeWindow::set_focus() {
    return record("focus");
}
// record has released the window's mutex before user_closes runs, which matters because
// destroy_window locks the same mutex. A second close through a held pointer fails in record, so
// the close events are not sent again.
std::expected<void, std::string> FakeWindow::close() {
    auto result = record("close");
    if (result) {
        app_.user_closes(label_);
    }
    return result;
}
std::expected<void, std::string> FakeWindow::move_to(Position physical) {
    auto result = record("move");
    if (result) {
        std::lock_guard guard(mutex_);
        position_ = physical;
    }
    return result;
}
std::expected<bool, std::string> FakeWindow::is_visible() {
    std::lock_guard guard(mutex_);
    if (gone_) {
        return std::unexpected("shell: no window " + label_);
    }
    return visible_;
}
// The script is stored, not run, and shows up in scripts() but not in operations().
std::expected<void, std::string> FakeWindow::evaluate_script(std::string script) {
    std::lock_guard guard(mutex_);
    if (gone_) {
        return std::unexpected("shell: no window " + label_);
    }
    scripts_.push_back(std::move(script));
    return {};
}
bool FakeWindow::visible() const {
    std::lock_guard guard(mutex_);
    return visible_;
}
std::optional<Position> FakeWindow::position() const {
    std::lock_guard guard(mutex_);
    return position_;
}
std::vector<std::string> FakeWindow::scripts() const {
    std::lock_guard guard(mutex_);
    return scripts_;
}
std::vector<std::string> FakeWindow::operations() const {
    std::lock_guard guard(mutex_);
    return operations_;
}
bool FakeWindow::gone() const {
    std::lock_guard guard(mutex_);
    return gone_;
}

// ---- FakeApp ----

FakeApp::FakeApp(FakeOptions options)
    : options_(std::move(options)),
      bridge_(*this, options_.permissions, options_.assets, options_.on_command,
              [this](std::vector<Delivery> list) { deliver(std::move(list)); }) {}

// The event is recorded even when no page listens. The lock ends before deliver, which takes the
// same mutex; holding it across that call would deadlock.
void FakeApp::emit(std::string_view name, std::string_view payload_json) {
    {
        std::lock_guard guard(mutex_);
        emitted_.push_back({std::string(name), std::string(payload_json)});
    }
    deliver(bridge_.deliveries(name, payload_json));
}

// Only the detail JSON is kept, since there is no page to run the script. One lock over the whole
// loop keeps the entries of a batch together.
void FakeApp::deliver(std::vector<Delivery> list) {
    std::lock_guard guard(mutex_);
    for (auto& delivery : list) {
        delivered_[delivery.window_label].push_back(std::move(delivery.detail_json));
    }
}

std::shared_ptr<Window> FakeApp::get_window(std::string_view label) {
    return window(label);
}

// The returned pointer keeps the window object alive after it is destroyed; its operations then
// fail with the "no window" text.
std::shared_ptr<FakeWindow> FakeApp::window(std::string_view label) {
    std::lock_guard guard(mutex_);
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Window>> FakeApp::windows() {
    std::lock_guard guard(mutex_);
    std::vector<std::shared_ptr<Window>> result;
    for (auto const& [label, window] : windows_) {
        result.push_back(window);
    }
    return result;
}

// The checks run in order: empty label, planned failure, page not in the asset table, duplicate
// label. A refused window enters neither windows_ nor created_. Destroying a window frees its
// label, so creating it again works and lists the label twice in created_labels().
std::expected<std::shared_ptr<Window>, std::string> FakeApp::create_window(WindowBuilder builder) {
    if (builder.label.empty()) {
        return std::unexpected("shell: a window needs a label");
    }
    if (auto const refused = options_.window_errors.find(builder.label);
        refused != options_.window_errors.end()) {
        return std::unexpected(refused->second);
    }
    if (auto const* page = std::get_if<AppPage>(&builder.content);
        page && !is_local_page(app_page_url(page->path), options_.assets)) {
        return std::unexpected("shell: no page " + page->path + " in the asset table");
    }
    std::lock_guard guard(mutex_);
    if (windows_.contains(builder.label)) {
        return std::unexpected("shell: a window labelled " + builder.label + " exists");
    }
    auto label = builder.label;
    auto window = std::make_shared<FakeWindow>(*this, std::move(builder));
    windows_.emplace(label, window);
    created_.push_back(label);
    return window;
}

bool FakeApp::run_on_main_thread(std::function<void()> task) {
    std::lock_guard guard(mutex_);
    tasks_.push_back(std::move(task));
    return true;
}

// Each task is taken out under the lock but run without it, so it may queue more work or call the
// app. With two tasks queued, the first of which queues another, the loop runs three and returns
// 3. They run on the calling thread.
std::size_t FakeApp::run_main_tasks() {
    std::size_t count = 0;
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard guard(mutex_);
            if (tasks_.empty()) {
                return count;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ++count;
    }
}

void FakeApp::exit(int code) {
    std::lock_guard guard(mutex_);
    exit_code_ = code;
}

void FakeApp::restart() {
    std::lock_guard guard(mutex_);
    ++restarts_;
}

// Calls back on the calling thread before returning, with the preset answer, which stays in force
// for later questions. The dialog is recorded first, so the callback already finds it in
// questions().
void FakeApp::ask(QuestionDialog dialog, std::function<void(bool)> answer) {
    bool yes = false;
    {
        std::lock_guard guard(mutex_);
        questions_.push_back(std::move(dialog));
        yes = answer_yes_;
    }
    answer(yes);
}

void FakeApp::pick_folder(FolderDialog dialog,
                          std::function<void(std::optional<std::filesystem::path>)> answer) {
    std::optional<std::filesystem::path> folder;
    {
        std::lock_guard guard(mutex_);
        folder_dialogs_.push_back(std::move(dialog));
        folder = folder_answer_;
    }
    answer(std::move(folder));
}

// Builds the message the relay would send. Without page_uri the address comes from the window's
// builder; if no such window is open it stays empty and the bridge still gets the call.
std::shared_ptr<CallOutcome> FakeApp::call(std::string_view window_label, std::string_view command,
                                           std::string_view args_json,
                                           std::optional<std::string> page_uri) {
    std::string uri;
    if (page_uri) {
        uri = *page_uri;
    } else if (auto open = window(window_label)) {
        auto const& content = open->builder().content;
        uri = std::holds_alternative<AppPage>(content)
                  ? app_page_url(std::get<AppPage>(content).path)
                  : std::get<ExternalUrl>(content).url;
    }
    // Parsing with exceptions off gives a discarded value for bad text, which is replaced by null:
    // "{oops" is sent as "args":null.
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    nlohmann::json message{{"cmd", std::string(command)},
                           {"args", args.is_discarded() ? nlohmann::json(nullptr) : args}};
    return post_message(window_label, uri, message.dump());
}

std::shared_ptr<CallOutcome> FakeApp::post_message(std::string_view window_label,
                                                   std::string_view page_uri,
                                                   std::string_view message) {
    // The sink shares ownership of the outcome, so the reply may be answered after this returns,
    // even if the test has let go of its pointer.
    auto outcome = std::make_shared<CallOutcome>();
    bridge_.handle_message(window_label, page_uri, message,
                           Reply(std::make_shared<OutcomeSink>(outcome)));
    return outcome;
}

std::shared_ptr<ResponseOutcome> FakeApp::request(SchemeRequest request) {
    auto outcome = std::make_shared<ResponseOutcome>();
    SchemeResponder responder(std::make_shared<ResponseSink>(outcome));
    if (options_.on_scheme) {
        options_.on_scheme(std::move(request), std::move(responder));
    }
    return outcome;
}

void FakeApp::second_start(SecondStart start) {
    if (options_.on_second_instance) {
        options_.on_second_instance(*this, std::move(start));
    }
}

// The found pointer keeps the window alive while its handler runs. The handler has no way to veto:
// destruction follows its return. An unknown label is ignored.
void FakeApp::user_closes(std::string_view label) {
    auto open = window(label);
    if (!open) {
        return;
    }
    if (open->builder_.on_event) {
        open->builder_.on_event(WindowEvent{std::string(label), WindowEventKind::CloseRequested});
    }
    destroy_window(std::string(label));
}

void FakeApp::destroy_window(std::string const& label) {
    std::shared_ptr<FakeWindow> gone;
    {
        std::lock_guard guard(mutex_);
        auto found = windows_.find(label);
        if (found == windows_.end()) {
            return;
        }
        gone = found->second;
        // Erasing under the lock lets just one of several callers go on, so Destroyed is sent once
        // per window.
        windows_.erase(found);
    }
    {
        std::lock_guard guard(gone->mutex_);
        gone->gone_ = true;
        gone->visible_ = false;
    }
    // The listeners go before the Destroyed handler runs, so an event it emits is not delivered to
    // the closed page.
    bridge_.forget_window(label);
    if (gone->builder_.on_event) {
        gone->builder_.on_event(WindowEvent{label, WindowEventKind::Destroyed});
    }
}

std::vector<RecordedEmit> FakeApp::emitted() const {
    std::lock_guard guard(mutex_);
    return emitted_;
}

// An unknown label gives an empty list, and what was delivered to a window stays readable after it
// closes.
std::vector<std::string> FakeApp::delivered(std::string_view label) const {
    std::lock_guard guard(mutex_);
    auto found = delivered_.find(label);
    return found == delivered_.end() ? std::vector<std::string>{} : found->second;
}

std::vector<std::string> FakeApp::created_labels() const {
    std::lock_guard guard(mutex_);
    return created_;
}

std::optional<int> FakeApp::exit_code() const {
    std::lock_guard guard(mutex_);
    return exit_code_;
}

int FakeApp::restarts() const {
    std::lock_guard guard(mutex_);
    return restarts_;
}

void FakeApp::answer_questions(bool yes) {
    std::lock_guard guard(mutex_);
    answer_yes_ = yes;
}

// Each dialog gets a copy, so the folder answers later dialogs too until it is replaced; nullopt
// stands for cancel.
void FakeApp::answer_folder_dialogs(std::optional<std::filesystem::path> folder) {
    std::lock_guard guard(mutex_);
    folder_answer_ = std::move(folder);
}

std::vector<QuestionDialog> FakeApp::questions() const {
    std::lock_guard guard(mutex_);
    return questions_;
}

std::vector<FolderDialog> FakeApp::folder_dialogs() const {
    std::lock_guard guard(mutex_);
    return folder_dialogs_;
}

} // namespace zarvo::shell::fake
