// One running program per user: GtkApplication owns the application identifier's name on the
// session bus, and a second start hands its command line to the first over it. The restart
// gives that name back before the program executes itself afresh.

#include "shell/gtk/gtk_shell.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarvo::shell::gtk {

int GtkShell::command_line(GApplicationCommandLine* command_line) {
    int count = 0;
    GStrvPtr arguments(g_application_command_line_get_arguments(command_line, &count));
    if (g_application_command_line_get_is_remote(command_line)) {
        SecondStart start;
        for (int index = 0; index < count; ++index) {
            start.arguments.emplace_back(arguments.get()[index]);
        }
        if (char const* folder = g_application_command_line_get_cwd(command_line)) {
            start.working_dir = folder;
        }
        if (options_.on_second_instance) {
            options_.on_second_instance(*this, std::move(start));
        }
        return 0;
    }
    if (!setup_done_) {
        setup_done_ = true;
        g_application_hold(G_APPLICATION(application_.get()));
        if (options_.on_setup) {
            if (auto result = options_.on_setup(*this); !result) {
                setup_error_ = result.error();
                g_application_quit(G_APPLICATION(application_.get()));
            }
        }
    }
    return 0;
}

void GtkShell::restart() {
    post([this] {
        release_instance_name();
        restart_requested_ = true;
        g_application_quit(G_APPLICATION(application_.get()));
    });
}

// The fresh start after a restart must find the single-instance name free, or it would hand
// itself over to the process it replaces. The bus may notice the old connection's end only after
// the new one asks for the name, so the name is given back explicitly, with the bus's answer
// awaited, while the application is still registered and before the program runs again.
void GtkShell::release_instance_name() {
    auto* connection = g_application_get_dbus_connection(G_APPLICATION(application_.get()));
    if (connection == nullptr) {
        return;
    }
    GVariantPtr answer(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", options_.app_id.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
}

std::expected<int, std::string> GtkShell::reexecute() {
    std::vector<std::string> again = options_.arguments;
    if (again.empty()) {
        again.push_back(executable_.string());
    }
    std::vector<char*> again_argv;
    for (auto& argument : again) {
        again_argv.push_back(argument.data());
    }
    again_argv.push_back(nullptr);
    // The same arguments and environment, the program file as it is now: a self-update has
    // put the new program in place of the old (of the AppImage, when it runs from one).
    std::filesystem::path const program = appimage_file().value_or(executable_);
    ::execv(program.c_str(), again_argv.data());
    return std::unexpected("shell: cannot restart the program: " +
                           std::string(std::strerror(errno)));
}

} // namespace zarvo::shell::gtk
