/*
 * Stores the shell application's address and builds the shared handle around it.
 */
#include "app/launcher.hpp"

#include "app/shell_app_handle.hpp"

namespace zarvo {

void Launcher::attach(shell::App& shell_app) {
    app = &shell_app;
    handle = std::make_shared<ShellAppHandle>(shell_app);
}

} // namespace zarvo
