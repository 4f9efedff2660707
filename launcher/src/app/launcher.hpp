#pragma once

// The launcher's application handle: what every command body, the check worker, the test hooks
// and the game window reach the program through. Cheap to copy; hand copies to other threads.
//
// `app` is set once, on the main thread, by the setup step before any window exists, so every
// command and every thread started afterwards sees it; it stays valid until the event loop ends.
// `state` and `runtime` live for the whole run.

#include "app/app_state.hpp"
#include "app/task_runtime.hpp"

#include <memory>

namespace zarvo {

namespace shell {
class App;
}

struct Launcher {
    shell::App* app = nullptr;
    std::shared_ptr<AppState> state;
    std::shared_ptr<TaskRuntime> runtime;

    shell::App& shell() const { return *app; }
};

} // namespace zarvo
