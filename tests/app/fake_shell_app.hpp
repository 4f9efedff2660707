/*
 * Replaces shell::App and shell::Window with objects whose state a test sets and reads back. Code
 * under test comes in through the overridden methods, while the test uses add_window, fake_window,
 * built and the setters. Windows from either side land in one map by label, so both sides see the
 * same objects. Dialogs are answered at once, with no or with no folder. set_folders and
 * set_executable take no lock, so they belong before other threads use the app.
 */
#pragma once

// A small fake of the shell's application for the program's unit tests: windows are records of
// the calls made on them, the folders and the program path are whatever the test sets, and
// emitted events are kept. Safe from any thread.

#include "shell/shell.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo::test {

// Actions succeed and leave one line of text in the call list, in call order. show() and hide()
// are recorded but do not change is_visible(), which keeps the value given to the constructor.
class FakeWindow final : public shell::Window {
public:
    explicit FakeWindow(std::string label, bool visible = true)
        : label_(std::move(label)), visible_(visible) {}

    std::string const& label() const override { return label_; }
    std::expected<void, std::string> show() override { return note("show"); }
    std::expected<void, std::string> hide() override { return note("hide"); }
    std::expected<void, std::string> unminimize() override { return note("unminimize"); }
    std::expected<void, std::string> set_focus() override { return note("focus"); }
    std::expected<void, std::string> close() override { return note("close"); }
    // The cast to long drops any fraction, so the recorded text has whole numbers, as in "move
    // 12,40".
    std::expected<void, std::string> move_to(shell::Position position) override {
        return note("move " + std::to_string(static_cast<long>(position.x)) + "," +
                    std::to_string(static_cast<long>(position.y)));
    }
    std::expected<bool, std::string> is_visible() override {
        std::lock_guard lock(mutex_);
        return visible_;
    }
    std::expected<void, std::string> evaluate_script(std::string script) override {
        return note("eval " + script);
    }

    // Returns a copy made under the lock, so a test can go through it while other threads still
    // add calls.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::expected<void, std::string> note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        return {};
    }

    std::string label_;
    mutable std::mutex mutex_;
    bool visible_;                   // guarded by mutex_
    std::vector<std::string> calls_; // guarded by mutex_
};

class FakeShellApp final : public shell::App {
public:
    void emit(std::string_view name, std::string_view payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(name) + " " + std::string(payload_json));
    }
    // Follows the program path: with bin/zarvo-launcher as the executable this is bin.
    std::filesystem::path resource_dir() const override { return executable_.parent_path(); }

    std::shared_ptr<shell::Window> get_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        auto const found = windows_.find(std::string(label));
        return found == windows_.end() ? nullptr : found->second;
    }
    std::vector<std::shared_ptr<shell::Window>> windows() override {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<shell::Window>> all;
        // The map is sorted by label, so windows come in label order and not in the order they
        // were made.
        for (auto const& [label, window] : windows_) {
            all.push_back(window);
        }
        return all;
    }
    std::expected<std::shared_ptr<shell::Window>, std::string>
    create_window(shell::WindowBuilder builder) override {
        std::lock_guard lock(mutex_);
        // A set error comes before the check for a duplicate label and stays in force until a test
        // sets an empty one.
        if (!create_error_.empty()) {
            return std::unexpected(create_error_);
        }
        if (windows_.contains(builder.label)) {
            return std::unexpected("shell: window " + builder.label + " exists");
        }
        auto window = std::make_shared<FakeWindow>(builder.label);
        // The label is read here before the builder is moved away on the next line. Failed
        // attempts return earlier, so built_ lists successful ones alone.
        windows_[builder.label] = window;
        built_.push_back(std::move(builder));
        return window;
    }
    // Runs the task on the calling thread before returning. No lock is held, so the task may call
    // back into this object without a deadlock.
    bool run_on_main_thread(std::function<void()> task) override {
        task();
        return true;
    }
    void exit(int) override {}
    void restart() override {}
    shell::UserFolders const& folders() const override { return folders_; }
    std::filesystem::path executable_path() const override { return executable_; }
    std::string const& app_id() const override { return app_id_; }
    std::string const& product_name() const override { return product_name_; }
    std::string const& version() const override { return version_; }
    void ask(shell::QuestionDialog, std::function<void(bool)> answer) override { answer(false); }
    void pick_folder(shell::FolderDialog,
                     std::function<void(std::optional<std::filesystem::path>)> answer) override {
        answer(std::nullopt);
    }

    // Test side.
    std::shared_ptr<FakeWindow> add_window(std::string label, bool visible = true) {
        // The label is copied here because it is moved into the map below. A window already under
        // that label is replaced, where create_window would refuse.
        auto window = std::make_shared<FakeWindow>(label, visible);
        std::lock_guard lock(mutex_);
        windows_[std::move(label)] = window;
        return window;
    }
    // Gives the concrete type, through which a test can read calls(), or null for an unknown
    // label.
    std::shared_ptr<FakeWindow> fake_window(std::string const& label) {
        std::lock_guard lock(mutex_);
        auto const found = windows_.find(label);
        return found == windows_.end() ? nullptr : found->second;
    }
    std::vector<shell::WindowBuilder> built() const {
        std::lock_guard lock(mutex_);
        return built_;
    }
    void set_create_error(std::string error) {
        std::lock_guard lock(mutex_);
        create_error_ = std::move(error);
    }
    void set_folders(shell::UserFolders folders) { folders_ = std::move(folders); }
    void set_executable(std::filesystem::path executable) { executable_ = std::move(executable); }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_; // guarded by mutex_
    std::vector<shell::WindowBuilder> built_;                    // guarded by mutex_
    std::vector<std::string> events_;                            // guarded by mutex_
    std::string create_error_;                                   // guarded by mutex_
    shell::UserFolders folders_;
    std::filesystem::path executable_;
    std::string app_id_ = "test.zarvoonline.www";
    std::string product_name_ = "Zarvo Online";
    std::string version_ = "0.2.0";
};

} // namespace zarvo::test
