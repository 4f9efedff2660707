#pragma once

// The shell's application as the background work sees it (base/app_handle.hpp): events go to
// every window through the shell, the resource folder is the shell's. The patcher and the
// background download know nothing of the shell; the launcher hands them this adapter. Safe from
// any thread, as the shell's own calls are.

#include "base/app_handle.hpp"

#include <filesystem>
#include <string_view>

namespace zarvo {

namespace shell {
class App;
}

class ShellAppHandle final : public AppHandle {
public:
    // `app` must outlive the adapter.
    explicit ShellAppHandle(shell::App& app) : app_(app) {}

    void emit(std::string_view name, std::string_view payload_json) override;
    std::filesystem::path resource_dir() const override;

private:
    shell::App& app_;
};

} // namespace zarvo
