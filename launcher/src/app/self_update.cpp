/*
 * Runs the self-update as one task: ask for a release, announce it, install it, then restart when
 * nothing stands in the way. `self_update` wraps `update_once`, which ends at the first step that
 * fails and logs the reason. The restart depends on two things shared with the rest of the
 * program: the `busy` flag, which is polled here, and the game window, whose close takes over the
 * restart while it is open.
 */
#include "app/self_update.hpp"

#include "app/self_update_service.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "shell/folders.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>

namespace zarvo {
namespace {

constexpr std::uint64_t busy_poll_ms = 500;

// Makes an event payload: the text as a quoted, escaped JSON string. Bytes that are not valid
// UTF-8 are replaced, because the writer would otherwise throw on them.
std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Updater, std::string> make_updater(Launcher const& launcher) {
    if (!launcher.config) {
        return std::unexpected("no updater settings");
    }
    if (!launcher.state || !launcher.state->http) {
        return std::unexpected("no HTTP client");
    }
    shell::App& app = launcher.shell();
    return Updater::create(launcher.config->plugins, *launcher.state->http, app.version(),
                           install_target_for(app.executable_path(), shell::appimage_file()));
}

// Runs `sleep_ms` on the run time's pool and waits for it, so that the wait is the pool's, as
// every other blocking wait of a task is.
void wait_on_pool(TaskRuntime& runtime, std::uint64_t milliseconds) {
    // Shared with the task, so the promise cannot be destroyed by the woken waiter while
    // `set_value` is still returning.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!runtime.spawn([done, milliseconds] {
            sleep_ms(milliseconds);
            done->set_value();
        })) {
        // When the pool takes no task, the wait happens on this thread, so the polling loop still
        // pauses instead of spinning.
        sleep_ms(milliseconds);
        return;
    }
    finished.wait();
}

void update_once(Launcher const& launcher) {
    shell::App& app = launcher.shell();
    auto updater = make_updater(launcher);
    if (!updater) {
        log_line("launcher update: " + updater.error());
        return;
    }
    auto found = updater->check();
    if (!found) {
        log_line("launcher update: " + found.error());
        return;
    }
    if (!*found) {
        return; // no newer release: nothing to say
    }
    // Refers into `found`, which must therefore live until the installation has ended.
    Release const& release = **found;
    log_line("launcher update: " + app.version() + " -> " + release.version_text);
    app.emit("launcher-update", json_text(release.version_text));

    if (auto installed = updater->download_and_install(release); !installed) {
        log_line("launcher update: refused / failed: " + installed.error());
        app.emit("launcher-update-failed", json_text(installed.error()));
        return;
    }
    log_line("launcher update: installed " + release.version_text);
    // Set before the wait and before the window is looked up, so a window that closes in the
    // meantime can already find it set.
    update_installed.exchange(true);

    while (launcher.state->busy.load()) {
        wait_on_pool(*launcher.runtime, busy_poll_ms);
    }
    // With the game window open, its close restarts the program.
    if (!app.get_window("game")) {
        app.restart();
    }
}

} // namespace

void start_self_update(Launcher const& launcher) {
    if (env_switch("ZO_NO_SELF_UPDATE")) {
        return;
    }
    // The task gets its own copy, since the caller's reference may be gone when it runs; the copy
    // shares ownership of the state, run time and configuration.
    launcher.runtime->spawn([launcher] { self_update(launcher); });
}

void self_update(Launcher const& launcher) {
    // A task must not throw: whatever does (memory exhausted) ends this update only.
    try {
        update_once(launcher);
    } catch (std::exception const& error) {
        log_line(std::string("launcher update: ") + error.what());
    }
}

void sleep_ms(std::uint64_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace zarvo
