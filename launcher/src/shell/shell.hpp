#pragma once

// What the program needs of a desktop web-view shell. One small backend-neutral interface; the
// one real backend is shell/gtk/ (GtkApplication + WebKitGTK), shell/fake/ serves the unit tests.
//
// Threads. The shell has one main thread: the one that calls `run`. It runs the event loop, every
// window event, the setup hook, the command handler and the scheme handler. Calls marked "any
// thread" may be made from every thread; made off the main thread, they are queued to the main
// thread and (unless said otherwise) wait for its answer there, so never make one from a thread
// that the main thread is itself waiting for. After the event loop has ended they fail with
// `loop_ended_error` instead of waiting.
//
// Page interface. The pages of the launcher window "main" (and only of it: never the game window)
// get one global object, defined before the page's own scripts run:
//
//   zarvoShell.invoke(command, args = {})   -> Promise of the command's JSON answer (parsed);
//                                             rejects with the failure text (a string)
//   zarvoShell.listen(event, handler)       -> Promise of an unlisten function; the handler gets
//                                             { event, payload }, payload the parsed JSON payload
//   zarvoShell.dialog.ask(message, { title, kind })
//                                           -> Promise<boolean>: a yes/no question, true for yes
//   zarvoShell.dialog.open({ directory: true, multiple: false, title, defaultPath })
//                                           -> Promise<string|null>: one folder, null if cancelled
//
// `invoke` of a name that does not begin with "plugin:" reaches the program's `CommandHandler`,
// only from "main" showing a page of the program's own asset table; "plugin:<service>|<command>"
// names reach the shell's own services and are checked against the permission table
// (permissions.hpp): window "main", pages of the program's own asset table only. A refused call
// rejects with "<command> not allowed on this window". Calls made inside a frame of the page get
// no answer at all (a frame of the page's own origin can still reach its parent's `zarvoShell`,
// as the browser lets it). "main" cannot navigate away from the program's own pages.

#include "shell/app_handle.hpp"
#include "shell/assets.hpp"
#include "shell/folders.hpp"
#include "shell/permissions.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarvo::shell {

// The one window whose pages get the page interface and reach the program's commands.
inline constexpr std::string_view launcher_window_label = "main";
// The program's URL scheme, answered by the `SchemeHandler` (the game's requests).
inline constexpr std::string_view game_scheme = "zarvo";
// The internal scheme and host that serve the asset table to "main": "zarvo-app://localhost/".
inline constexpr std::string_view app_scheme = "zarvo-app";
inline constexpr std::string_view app_origin = "zarvo-app://localhost";
// The failure text of a call that can no longer reach the main thread.
inline constexpr std::string_view loop_ended_error = "shell: the event loop has ended";
// The failure text of `run` when the toolkit finds no display to open (DISPLAY unset, no X
// server or Wayland compositor to reach).
inline constexpr std::string_view no_display_error = "cannot open a display";

// ---- The command bridge ----------------------------------------------------------------------

// The one-shot answer to a page's call. Move-only; safe to use from any thread, exactly once.
// A reply that is destroyed unanswered rejects with "shell: the command gave no answer", so a
// page's promise never hangs.
class Reply {
public:
    class Sink; // backend side: delivers the answer to the page
    explicit Reply(std::shared_ptr<Sink> sink);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(Reply const&) = delete;
    Reply& operator=(Reply const&) = delete;
    ~Reply();

    // `json` is the answer as JSON text ("null", "true", "{...}"); the page receives it parsed.
    void resolve(std::string json) &&;
    // The page's promise rejects with `text` as a string.
    void reject(std::string text) &&;

private:
    std::shared_ptr<Sink> sink_;
};

class Reply::Sink {
public:
    virtual ~Sink() = default;
    virtual void resolve(std::string json) = 0;
    virtual void reject(std::string text) = 0;
};

// A program command from a page: which window called, the command name, its argument object as
// JSON text ("{}" when none was given).
struct CommandCall {
    std::string window_label;
    std::string command;
    std::string args_json;
};

// Called on the main thread. Must return quickly; the reply may be answered later, anywhere.
using CommandHandler = std::function<void(CommandCall call, Reply reply)>;

// ---- The "zarvo" scheme and the game site's https origin ----------------------------------
//
// The `SchemeHandler` answers every request of the "zarvo" scheme, from any window, and every
// https request of a `WebProfile::Game` window for the game site's host (`ShellOptions.game_site`)
// on port 443, with the URI "https://<host>/<path>[?<query>]". Those https requests reach the
// program through a proxy inside the program on 127.0.0.1: the page keeps its real origin
// "https://<host>" (cookies, media and Workers behave as on the network), the shell terminates
// TLS with a certificate made at each start for that host alone and pinned in the game profile,
// and relays a WebSocket of the host's gateway ("/gw/...") to the real host message by message.
// A game window's https requests for other hosts pass through the proxy as plain byte tunnels.

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
    std::string window_label; // the window whose page asked
    std::string method;       // "GET", "HEAD", "POST", ... as sent
    std::string uri;          // absolute, undecoded
    Headers headers;
    std::string body; // empty for GET
};

struct SchemeResponse {
    std::uint16_t status = 200;
    Headers headers; // in order; "Content-Type" among them sets the answer's type
    std::string body;
};

// The one-shot responder of a scheme request: move-only, callable from any thread, exactly once.
// Destroyed unanswered, the request fails in the page (a network error), never hangs.
class SchemeResponder {
public:
    class Sink;
    explicit SchemeResponder(std::shared_ptr<Sink> sink);
    SchemeResponder(SchemeResponder&&) noexcept;
    SchemeResponder& operator=(SchemeResponder&&) noexcept;
    SchemeResponder(SchemeResponder const&) = delete;
    SchemeResponder& operator=(SchemeResponder const&) = delete;
    ~SchemeResponder();

    void respond(SchemeResponse response) &&;

private:
    std::shared_ptr<Sink> sink_;
};

class SchemeResponder::Sink {
public:
    virtual ~Sink() = default;
    virtual void respond(SchemeResponse response) = 0;
    virtual void fail() = 0; // the responder was dropped unanswered
};

// Called on the main thread for every request of the "zarvo" scheme and of the game site's https
// origin; must return at once.
using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder responder)>;

// ---- Windows -------------------------------------------------------------------------------

struct Size {
    double width = 0;
    double height = 0;
};

struct Position {
    double x = 0;
    double y = 0;
};

// A page of the program's own asset table, by its path without the leading "/" ("index.html").
struct AppPage {
    std::string path;
};
// Any absolute address.
struct ExternalUrl {
    std::string url;
};
using WindowContent = std::variant<AppPage, ExternalUrl>;

enum class Resizable { Yes, No };

// The web profile a window's pages live in: its own data and cache folders, cookies and network.
enum class WebProfile {
    // The program's own pages ("zarvo-app:"); the window "main" gets the page interface.
    Launcher,
    // The game site: its own folders under the per-user data and cache folders; the site's https
    // origin served by the `SchemeHandler`; sounds and videos may start without a gesture; never
    // the program's own pages, never the page interface, whatever the label.
    Game,
};
enum class Visibility { Visible, Hidden };
enum class Focus { Take, Leave };

enum class WindowEventKind {
    CloseRequested, // the user asked to close it; the window closes afterwards
    Destroyed,      // the window is gone; its label is free again
    Focused,
    Unfocused,
};

struct WindowEvent {
    std::string window_label;
    WindowEventKind kind;
};

// Called on the main thread.
using WindowEventHandler = std::function<void(WindowEvent const& event)>;

struct WindowBuilder {
    std::string label;
    WindowContent content;
    std::string title;
    Size inner_size{800, 600}; // logical pixels
    std::optional<Size> min_inner_size;
    Resizable resizable = Resizable::Yes;
    std::optional<Position> position; // logical pixels; none: centred on the screen
    Visibility visibility = Visibility::Visible;
    Focus window_focus = Focus::Take;
    Focus webview_focus = Focus::Take;
    WebProfile profile = WebProfile::Launcher;
    // Run in the page's main frame only, before the page's own scripts, at every load, in order.
    std::vector<std::string> init_scripts;
    WindowEventHandler on_event; // may be empty
};

// A window, found by label or just created. Every call: any thread. A handle outlives its window
// safely: once the window is gone, calls fail with "shell: no window <label>".
class Window {
public:
    virtual ~Window() = default;

    virtual std::string const& label() const = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual std::expected<void, std::string> close() = 0; // as if the user closed it
    // Physical screen pixels.
    virtual std::expected<void, std::string> move_to(Position physical) = 0;
    virtual std::expected<bool, std::string> is_visible() = 0;
    // Hands `script` to the page's main world; does not wait and gets no result.
    virtual std::expected<void, std::string> evaluate_script(std::string script) = 0;
};

// ---- Dialogs -------------------------------------------------------------------------------

enum class DialogKind { Info, Warning, Error };

struct QuestionDialog {
    std::string message;
    std::string title;
    DialogKind kind = DialogKind::Info;
};

struct FolderDialog {
    std::string title;
    std::optional<std::filesystem::path> default_path;
};

// ---- The application -----------------------------------------------------------------------

class App : public AppHandle {
public:
    // From AppHandle: emit(name, payload_json) to every window's listeners (any thread, does not
    // wait); resource_dir() (any thread): the folder of the program file.

    // Any thread. The window labelled `label`, or none.
    virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    // Any thread. Every open window, in no particular order.
    virtual std::vector<std::shared_ptr<Window>> windows() = 0;
    // Any thread; waits for the main thread. Errors: a label already in use, an unknown page of
    // the asset table, an address that does not parse, the loop has ended.
    virtual std::expected<std::shared_ptr<Window>, std::string> create_window(WindowBuilder) = 0;

    // Any thread; does not wait. False when the event loop has ended (the task is dropped).
    virtual bool run_on_main_thread(std::function<void()> task) = 0;
    // Any thread. Ends the event loop; `run` then returns `code`.
    virtual void exit(int code) = 0;
    // Any thread. Ends the event loop, then the process replaces itself with a fresh start of the
    // program file with the same arguments.
    virtual void restart() = 0;

    // Any thread. The per-user folders named by the application identifier (folders.hpp).
    virtual UserFolders const& folders() const = 0;
    // Any thread. The program file's own path.
    virtual std::filesystem::path executable_path() const = 0;
    // Any thread. The identity the shell was started with.
    virtual std::string const& app_id() const = 0;
    virtual std::string const& product_name() const = 0;
    virtual std::string const& version() const = 0;

    // Any thread; does not wait. `answer` runs on the main thread: true when the user chose yes.
    virtual void ask(QuestionDialog dialog, std::function<void(bool yes)> answer) = 0;
    // Any thread; does not wait. `answer` runs on the main thread: the folder, or none when the
    // user cancelled.
    virtual void pick_folder(FolderDialog dialog,
                             std::function<void(std::optional<std::filesystem::path>)> answer) = 0;
};

// ---- Starting the shell --------------------------------------------------------------------

// A second start of the program, handed to the running one: its arguments (program name first)
// and its working folder. Called on the main thread of the first; the second then exits with 0.
struct SecondStart {
    std::vector<std::string> arguments;
    std::filesystem::path working_dir;
};
using SecondInstanceHandler = std::function<void(App& app, SecondStart start)>;

// Called once on the main thread when the event loop runs. An error ends `run` with that error.
using SetupHandler = std::function<std::expected<void, std::string>(App& app)>;

// The game site whose https origin the `WebProfile::Game` windows get from the `SchemeHandler`.
struct GameSite {
    // A host name ("www.zarvoonline.test": letters, digits, "-", "."); empty: no origin is served
    // and game windows reach https hosts directly.
    std::string host;
    // The relay of the site's WebSocket gateway connects to "wss://<host>" with the system's
    // trust. For tests, another base ("wss://127.0.0.1:<port>") and the PEM file of the
    // certificates to trust there instead.
    std::string gateway_upstream;
    std::filesystem::path gateway_trust_anchor;
    // For tests: certificates (PEM files) that game windows accept for a host besides the
    // system's trust, e.g. a loopback server reached through a tunnel.
    std::vector<std::pair<std::string, std::filesystem::path>> pinned_certificates;
};

struct ShellOptions {
    std::string app_id;       // reverse-domain identifier: folders, single-instance name
    std::string product_name; // "Zarvo Online"
    std::string version;      // "0.2.0"
    AssetTable assets;        // the pages of "main"
    PermissionTable permissions = builtin_permission_table();
    std::vector<std::string> arguments; // the program's own argv, program name first
    GameSite game_site;
    CommandHandler on_command;
    SchemeHandler on_scheme;
    SecondInstanceHandler on_second_instance;
    SetupHandler on_setup;
};

// Main thread (it becomes the shell's main thread). Sets GTK_OVERLAY_SCROLLING=0 before the
// toolkit starts, runs the event loop and returns the exit code given to `App::exit` (0 when the
// last window closed). A second start hands its arguments to the first and returns 0 without
// calling `on_setup`. Errors: no display (`no_display_error`), the toolkit cannot start, the user
// folders cannot be named, the game site is not a host name ("shell: bad game site host <text>"), a
// gateway upstream is not "wss://<host>[:<port>]" ("shell: bad gateway upstream <text>"), a pinned
// certificate is not a host and a file ("shell: bad pinned certificate <host> <file>"), setup
// failed (its text), a
// restart could not re-execute the program.
std::expected<int, std::string> run(ShellOptions options);

} // namespace zarvo::shell
