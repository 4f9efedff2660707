#pragma once

// The application context that the shell is started with: the built-in configuration, the page
// files of "main" (the asset table), the package identity and the permission table of the page's
// service commands. Built once before the event loop, read-only afterwards.

#include "config/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace zarvo {

struct AppContext {
    AppConfig config;
    shell::AssetTable assets;
    PackageIdentity package;
    shell::PermissionTable permissions;
};

// Builds the context and takes the asset table into it. Fails only when the built-in version
// does not parse.
std::expected<AppContext, std::string> generated_context(shell::AssetTable assets);

// The body of the context thread: `generated_context` unchanged.
std::expected<AppContext, std::string> make_context(shell::AssetTable assets);

// The stack of the context thread.
inline constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

// Runs `body` on a new thread with a stack of `stack_size` bytes and waits for it. None when the
// thread cannot be created.
std::optional<std::expected<AppContext, std::string>>
run_on_thread_with_stack(std::size_t stack_size,
                         std::function<std::expected<AppContext, std::string>()> body);

} // namespace zarvo
