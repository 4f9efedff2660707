/*
 * Passes both calls of the adapter straight to the shell application that it refers to.
 */
#include "app/shell_app_handle.hpp"

#include "shell/shell.hpp"

namespace zarvo {

void ShellAppHandle::emit(std::string_view name, std::string_view payload_json) {
    app_.emit(name, payload_json);
}

std::filesystem::path ShellAppHandle::resource_dir() const {
    return app_.resource_dir();
}

} // namespace zarvo
