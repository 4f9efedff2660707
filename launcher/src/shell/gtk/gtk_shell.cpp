// The start and end of the GTK backend: the web context, the application and its event loop,
// the teardown once the loop has ended, and `shell::run`.

#include "shell/gtk/gtk_shell.hpp"

#include "shell/gtk/connect_request.hpp"
#include "shell/gtk/site_proxy.hpp"

#include <algorithm>
#include <cstdlib>

namespace zarvo::shell {

namespace gtk {

namespace {

int on_command_line(GApplication*, GApplicationCommandLine* command_line, GtkShell* shell) {
    int status = 1;
    shielded("start", [&] { status = shell->command_line(command_line); });
    return status;
}

} // namespace

// Left alone, WebKit takes its languages from the process locale, which stays "C" wherever the
// locale that LANG names is not installed: the page would then choose English for a Turkish
// player. The names come from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
void set_preferred_languages(WebKitWebContext* context) {
    std::vector<std::string> tags;
    for (auto const* const* name = g_get_language_names(); *name != nullptr; ++name) {
        std::string tag(*name);
        if (tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string::npos) {
            continue;
        }
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) {
            tags.push_back(std::move(tag));
        }
    }
    if (tags.empty()) {
        return;
    }
    std::vector<char const*> names;
    for (auto const& tag : tags) {
        names.push_back(tag.c_str());
    }
    names.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, names.data());
}

GtkShell::GtkShell(ShellOptions options, UserFolders folders, std::filesystem::path executable)
    : options_(std::move(options)), folders_(std::move(folders)),
      executable_(std::move(executable)), main_thread_(std::this_thread::get_id()),
      bridge_(*this, options_.permissions, options_.assets, options_.on_command,
              [this](std::vector<Delivery> list) { deliver(std::move(list)); }) {}

GtkShell::~GtkShell() = default;

void GtkShell::exit(int code) {
    exit_code_ = code;
    post([this] { g_application_quit(G_APPLICATION(application_.get())); });
}

void GtkShell::teardown() {
    close_queue();
    for (auto& [label, record] : records_) {
        record->on_event = nullptr; // the program hears no events of the shell's own clean-up
    }
    while (!records_.empty()) {
        auto window = retain(records_.begin()->second->window.get());
        std::string const label = records_.begin()->first;
        gtk_widget_destroy(GTK_WIDGET(window.get()));
        records_.erase(label); // in case the destroy signal did not reach us
    }
    // Let the windows' last events run; bounded, so a source that keeps firing cannot hold us.
    for (int round = 0; round < 1000 && g_main_context_iteration(nullptr, FALSE); ++round) {
    }
}

std::expected<int, std::string> GtkShell::run() {
    std::string const data = (folders_.data / "webview").string();
    std::string const cache = (folders_.cache / "webview").string();
    auto manager = adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    set_preferred_languages(context_.get());
    register_schemes(context_.get(), WebProfile::Launcher);

    // The windows' class (WM_CLASS) and icon are the application identifier's, as the installed
    // desktop entry (StartupWMClass, Icon) names them, so that the desktop matches the two.
    g_set_prgname(options_.app_id.c_str());
    gtk_window_set_default_icon_name(options_.app_id.c_str());
    std::filesystem::path const icon = executable_.parent_path().parent_path() / "share" / "icons" /
                                       "hicolor" / "256x256" / "apps" / (options_.app_id + ".png");
    std::error_code missing;
    if (std::filesystem::is_regular_file(icon, missing)) {
        (void)gtk_window_set_default_icon_from_file(icon.c_str(), nullptr);
    }

    // Every window takes the icon that the install puts in the icon theme under the identifier.
    gtk_window_set_default_icon_name(options_.app_id.c_str());
    application_ =
        adopt(gtk_application_new(options_.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    g_signal_connect(application_.get(), "command-line", G_CALLBACK(on_command_line), this);

    std::vector<std::string> arguments = options_.arguments;
    if (arguments.empty()) {
        arguments.push_back(executable_.string());
    }
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int const status = g_application_run(G_APPLICATION(application_.get()),
                                         static_cast<int>(arguments.size()), argv.data());
    teardown();
    bool const primary = setup_done_;
    application_.reset();
    stop_site_proxy();
    game_context_.reset();
    context_.reset();
    if (setup_error_) {
        return std::unexpected(*setup_error_);
    }
    if (!primary) {
        return status; // a second start: handed over
    }
    if (restart_requested_) {
        return reexecute();
    }
    return exit_code_.load();
}

} // namespace gtk

std::expected<int, std::string> run(ShellOptions options) {
    // Overlay scrollbars keep the web process busy while idle; this must be set before GTK starts.
    ::setenv("GTK_OVERLAY_SCROLLING", "0", 1);
    if (!g_application_id_is_valid(options.app_id.c_str())) {
        return std::unexpected("shell: bad application identifier");
    }
    auto const& site = options.game_site;
    if (!site.host.empty() && !gtk::valid_host_name(site.host)) {
        return std::unexpected("shell: bad game site host " + site.host);
    }
    if (!site.gateway_upstream.empty() && !gtk::valid_gateway_upstream(site.gateway_upstream)) {
        return std::unexpected("shell: bad gateway upstream " + site.gateway_upstream);
    }
    for (auto const& [host, file] : site.pinned_certificates) {
        std::error_code unreadable;
        if (!gtk::valid_host_name(host) || !std::filesystem::is_regular_file(file, unreadable)) {
            return std::unexpected("shell: bad pinned certificate " + host + " " + file.string());
        }
    }
    // Without this the application's own start-up dies on a toolkit assertion (SIGTRAP) when
    // there is no display; the caller turns the text into one line and exit status 1.
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string(no_display_error));
    }
    auto folders = user_folders(options.app_id);
    if (!folders) {
        return std::unexpected(folders.error());
    }
    auto executable = current_executable();
    if (!executable) {
        return std::unexpected(executable.error());
    }
    auto shell = std::make_shared<gtk::GtkShell>(std::move(options), std::move(*folders),
                                                 std::move(*executable));
    auto code = shell->run();
    // Detached workers (a check, the background download, a scheme request) hold the application
    // handle and may still emit into it while the program ends. Once the loop has ended their
    // calls fail at once, but only while the shell object exists: keep it for the rest of the
    // process, which ends right after this returns.
    static std::vector<std::shared_ptr<gtk::GtkShell>> kept_alive;
    kept_alive.push_back(std::move(shell));
    return code;
}

} // namespace zarvo::shell
