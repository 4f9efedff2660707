#pragma once

// The launcher's application handle: what every command body, the check worker, the test hooks
// and the game window reach the program through. Cheap to copy; hand copies to other threads.
//
// `app` and `handle` are set once (`attach`), on the main thread, by the setup step before any
// window exists, so every command and every thread started afterwards sees them; `app` stays
// valid until the event loop ends. `handle` is the same application as the patch run and the
// background download see it; it, `state`, `runtime` and `config` (the built-in configuration,
// with the test override of the update endpoint applied; read-only) live for the whole run.

#include "app/app_state.hpp"
#include "app/task_runtime.hpp"
#include "base/app_handle.hpp"
#include "config/app_config.hpp"

#include <memory>

namespace zarvo {

namespace shell {
class App;
}

struct Launcher {
    shell::App* app = nullptr;
    std::shared_ptr<AppHandle> handle;
    std::shared_ptr<AppState> state;
    std::shared_ptr<TaskRuntime> runtime;
    std::shared_ptr<AppConfig const> config;

    // Sets `app` and makes `handle` for it.
    void attach(shell::App& shell_app);

    shell::App& shell() const { return *app; }
    AppHandle& app_handle() const { return *handle; }
};

} // namespace zarvo
