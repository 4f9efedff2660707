#include "app/app.hpp"

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/numbers.hpp"
#include "app/self_update.hpp"
#include "app/settings.hpp"
#include "app/test_harness.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "game/network_fetch.hpp"
#include "game/scheme_handler.hpp"
#include "net/http_client.hpp"
#include "store/file_descriptor.hpp"

#include <unistd.h>

#include <memory>
#include <utility>

namespace zarvo {
namespace {

constexpr shell::Position parked_position{-20000, -20000};

} // namespace

shell::GameSite game_site_settings() {
    shell::GameSite site;
    site.host = std::string(game::site_host());
    if (!test_mode()) {
        return site;
    }
    // Loopback stand-ins of a test: the gateway's base and the certificate it answers with, and
    // one certificate that game windows accept for a host ("<host>=<file>").
    if (auto const gateway = env_text("ZO_TEST_GATEWAY")) {
        site.gateway_upstream = *gateway;
    }
    if (auto const anchor = env_text("ZO_TEST_GATEWAY_CA")) {
        site.gateway_trust_anchor = *anchor;
    }
    if (auto const pin = env_text("ZO_TEST_TLS_PIN")) {
        if (auto const equals = pin->find('='); equals != std::string::npos) {
            site.pinned_certificates.emplace_back(pin->substr(0, equals), pin->substr(equals + 1));
        }
    }
    return site;
}

shell::WindowBuilder launcher_window_builder(WindowPlacement placement) {
    shell::WindowBuilder builder;
    builder.label = std::string(shell::launcher_window_label);
    builder.content = shell::AppPage{"index.html"};
    builder.title = std::string(launcher_window_title);
    builder.inner_size = {900, 560};
    builder.resizable = shell::Resizable::No;
    if (placement == WindowPlacement::Parked) {
        builder.position = parked_position;
        builder.visibility = shell::Visibility::Hidden;
        builder.window_focus = shell::Focus::Leave;
        builder.webview_focus = shell::Focus::Leave;
    }
    return builder;
}

int run(int argc, char** argv) {
    // Before any thread: the usual soft limit of 1,024 open files is lower than what a build
    // with many packs, a repair's two stores and the game window's connections can need.
    raise_open_file_limit();
    net::HttpClientSettings client_settings;
    client_settings.user_agent = "ZarvoOnline-launcher/" + std::string(app_version());
    auto client = net::HttpClient::create(std::move(client_settings));
    if (!client) {
        log_line("launcher: cannot build the HTTP client: " + client.error());
        return 1;
    }
    auto http = std::make_shared<net::HttpClient>(std::move(*client));
    auto hd = std::make_shared<HdState>(rate_from_environment());

    auto built = run_on_thread_with_stack(context_stack_size,
                                          [] { return make_context(shell::builtin_assets()); });
    if (!built) {
        log_line("unable to create thread with 8MiB stack");
        return 101;
    }
    if (!*built) {
        log_line("launcher: creating the generated configuration failed: " + built->error());
        return 101;
    }
    AppContext context = std::move(**built);

    if (test_mode()) {
        if (auto const endpoint = env_text("ZO_UPDATE_ENDPOINT")) {
            override_update_endpoint(context.config, *endpoint);
        }
    }

    auto launcher = std::make_shared<Launcher>();
    launcher->state = std::make_shared<AppState>(hd, http);
    launcher->runtime = std::make_shared<TaskRuntime>();
    launcher->config = std::make_shared<AppConfig const>(context.config);

    shell::ShellOptions options;
    options.app_id = context.config.identifier;
    options.product_name = context.config.product_name;
    options.version = context.config.version;
    options.assets = context.assets;
    options.permissions = context.permissions;
    for (int index = 0; index < argc; ++index) {
        options.arguments.emplace_back(argv[index]);
    }
    options.on_second_instance = on_second_instance;
    // The handler shares the slot of AppState (the aliasing pointer keeps AppState alive), so its
    // pool threads never reach the rest of the program.
    auto scheme_server = std::make_shared<game::SchemeServer>(
        std::shared_ptr<GameContextSlot const>(launcher->state, &launcher->state->game_context));
    options.game_site = game_site_settings();
    options.on_scheme = [scheme_server](shell::SchemeRequest request,
                                        shell::SchemeResponder responder) {
        game::handle_scheme_request(*scheme_server, std::move(request), std::move(responder));
    };
    options.on_command = [launcher](shell::CommandCall const& call, shell::Reply reply) {
        dispatch_command(*launcher, call, std::move(reply));
    };
    options.on_setup = [launcher](shell::App& app) { return setup_app(*launcher, app); };

    auto const result = shell::run(std::move(options));
    if (!result) {
        log_line("error while running the launcher: " + result.error());
        return 1;
    }
    return *result;
}

std::expected<void, std::string> setup_app(Launcher& launcher, shell::App& app) {
    launcher.attach(app);

    // A rate set in the environment wins even when it did not read as a number.
    if (!env_switch("ZO_HD_RATE")) {
        if (auto const megabytes = load_settings(app).hd_rate_mb) {
            launcher.state->hd->rate.exchange(rate_from_megabytes(*megabytes));
        }
    }

    bool const testing = test_mode();
    auto window = app.create_window(
        launcher_window_builder(testing ? WindowPlacement::Parked : WindowPlacement::Centred));
    if (!window) {
        return std::unexpected(window.error());
    }
    if (testing) {
        park_window_for_tests(**window);
        (void)(*window)->show();
        park_window_for_tests(**window);
        log_line("launcher " + app.version() + " start (pid " + std::to_string(::getpid()) + ")");
    }

    // Recording the folder may flush a file, which can take a second while another program
    // loads the disk: it runs on the run time's pool, never on the main thread.
    auto record = install_dir_record(app, resolve_install_dir(app));
    if (!launcher.runtime->spawn([record] { write_install_dir_record(record); })) {
        write_install_dir_record(record);
    }

    start_self_update(launcher);

    start_snapshots(launcher);
    (void)start_test_script(launcher);
    return {};
}

void on_second_instance(shell::App& app, shell::SecondStart const&) {
    if (test_mode()) {
        log_line("single instance: a second start was handed to this one");
        return;
    }
    // While the game window is open the launcher window stays hidden.
    std::shared_ptr<shell::Window> window = app.get_window("game");
    if (!window) {
        window = app.get_window(shell::launcher_window_label);
    }
    if (window) {
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
    }
}

} // namespace zarvo
