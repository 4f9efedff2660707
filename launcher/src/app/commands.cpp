/*
 * Answers the page's command calls: a call is looked up in a fixed table, its JSON arguments are
 * parsed, the entry's body runs, and the body's result settles the call's Reply. The bodies are
 * thin: they read arguments through `bool_argument` or `string_argument`, hand over to the
 * function that does the work, and turn its outcome into JSON text. A bad argument or a failed
 * operation travels back as the error side of CommandResult, which `answer` turns into a
 * rejection. The table is built once and not changed afterwards, so a pointer to an entry can be
 * carried into a pool task.
 */
#include "app/commands.hpp"

#include "app/check.hpp"
#include "app/game_session.hpp"
#include "app/info.hpp"
#include "app/install_move.hpp"
#include "app/news.hpp"
#include "shell/shell.hpp"

#include <memory>
#include <utility>

namespace zarvo {
namespace {

// Success without a value still has to be JSON text, and an empty string would not be.
constexpr std::string_view null_answer = "null";

// Describes the value that was found, for the "invalid type" texts. Scalars are quoted with their
// value (5 gives "number `5`"), containers only by kind, so the text does not grow with their
// content.
std::string type_name(nlohmann::json const& value) {
    if (value.is_boolean()) {
        return "boolean `" + value.dump() + "`";
    }
    if (value.is_number()) {
        return "number `" + value.dump() + "`";
    }
    // With its default handler `dump` throws on invalid UTF-8; `replace` writes U+FFFD instead, so
    // building an error text cannot fail that way.
    if (value.is_string()) {
        return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (value.is_null()) {
        return "null";
    }
    // Parsed JSON text has only arrays and objects left at this point.
    return value.is_array() ? "sequence" : "map";
}

// Example: `hd_pause` called with paused = 1 gives "invalid args `paused` for command `hd_pause`:
// invalid type: number `1`, expected a boolean".
std::string invalid_argument_text(CommandInput const& input, std::string_view key,
                                  std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(input.command) +
           "`: " + std::string(reason);
}

// The value under `key`, or the rejection text when there is none.
std::expected<nlohmann::json const*, std::string> argument(CommandInput const& input,
                                                           std::string_view key) {
    // Arguments that failed to parse arrive here as a JSON null, so they get this text and not
    // "missing required key".
    if (!input.args.is_object()) {
        return std::unexpected(
            invalid_argument_text(input, key, "command arguments must be an object"));
    }
    auto const found = input.args.find(key);
    if (found == input.args.end()) {
        return std::unexpected(
            invalid_argument_text(input, key, "missing required key " + std::string(key)));
    }
    // Points into `input.args`, so it is valid only as long as those arguments are. A key that
    // holds null counts as found; the reader's type check then turns it down.
    return &*found;
}

// Names are views of string literals, so they outlive the table. A new name must be unique: the
// lookup stops at the first match.
std::vector<Command> make_command_table() {
    std::vector<Command> table;
    table.push_back({"info", CommandRun::Sync, [](CommandInput const& input) -> CommandResult {
                         return serialize_info(info(input.launcher));
                     }});
    table.push_back({"check", CommandRun::Sync, [](CommandInput const& input) -> CommandResult {
                         auto const repair = bool_argument(input, "repair");
                         if (!repair) {
                             return std::unexpected(repair.error());
                         }
                         // A check that did not start is an ordinary answer, "false", not a
                         // rejection; only a bad argument rejects this call.
                         bool const started =
                             check(input.launcher, *repair ? Repair::Yes : Repair::No);
                         return std::string(started ? "true" : "false");
                     }});
    table.push_back({"set_lang", CommandRun::Sync, [](CommandInput const& input) -> CommandResult {
                         auto lang = string_argument(input, "lang");
                         if (!lang) {
                             return std::unexpected(lang.error());
                         }
                         set_lang(input.launcher, std::move(*lang));
                         return std::string(null_answer);
                     }});
    table.push_back({"hd_pause", CommandRun::Sync, [](CommandInput const& input) -> CommandResult {
                         auto const paused = bool_argument(input, "paused");
                         if (!paused) {
                             return std::unexpected(paused.error());
                         }
                         hd_pause(input.launcher, *paused);
                         return std::string(null_answer);
                     }});
    table.push_back({"test_log", CommandRun::Sync, [](CommandInput const& input) -> CommandResult {
                         auto const message = string_argument(input, "msg");
                         if (!message) {
                             return std::unexpected(message.error());
                         }
                         test_log(*message);
                         return std::string(null_answer);
                     }});
    // Blocking because the news is fetched through the blocking HTTP client, which would hold up
    // the event loop on the main thread.
    table.push_back({"news", CommandRun::Blocking, [](CommandInput const& input) -> CommandResult {
                         return collect_news(*input.launcher.state->http)
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                     }});
    table.push_back(
        {"uninstall_data", CommandRun::Sync, [](CommandInput const& input) -> CommandResult {
             auto const all = bool_argument(input, "all");
             if (!all) {
                 return std::unexpected(all.error());
             }
             auto const removed =
                 uninstall_data(input.launcher, *all ? RemoveSettings::Yes : RemoveSettings::No);
             if (!removed) {
                 return std::unexpected(removed.error());
             }
             return std::string(null_answer);
         }});
    table.push_back(
        {"set_install_dir", CommandRun::Blocking, [](CommandInput const& input) -> CommandResult {
             auto const dir = string_argument(input, "dir");
             if (!dir) {
                 return std::unexpected(dir.error());
             }
             auto const moved = set_install_dir_blocking(input.launcher, *dir);
             if (!moved) {
                 return std::unexpected(moved.error());
             }
             // Going through a JSON value adds the quotes and escapes that a bare path lacks: /a"b
             // becomes "/a\"b". A Linux path may hold bytes that are not UTF-8, hence `replace`.
             return nlohmann::json(*moved).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
         }});
    table.push_back({"play", CommandRun::Task, [](CommandInput const& input) -> CommandResult {
                         auto const opened = play(input.launcher);
                         if (!opened) {
                             return std::unexpected(opened.error());
                         }
                         return std::string(null_answer);
                     }});
    return table;
}

// The pointer stays valid until the program ends, because the table is a static that is never
// modified. Null means no such name.
Command const* find_command(std::string_view name) {
    for (Command const& command : command_table()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// Settling uses the Reply up, so it is taken by value and moved into exactly one of the two calls.
void answer(shell::Reply reply, CommandResult result) {
    if (result) {
        std::move(reply).resolve(std::move(*result));
    } else {
        std::move(reply).reject(std::move(result.error()));
    }
}

} // namespace

// The static is initialised on the first call, which the language makes safe even when threads
// race for it.
std::vector<Command> const& command_table() {
    static std::vector<Command> const table = make_command_table();
    return table;
}

std::string unknown_command_text(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

// Nothing is converted: 0, "true" and null are all rejected, and only a JSON true or false passes.
std::expected<bool, std::string> bool_argument(CommandInput const& input, std::string_view key) {
    auto const value = argument(input, key);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (!(*value)->is_boolean()) {
        return std::unexpected(invalid_argument_text(
            input, key, "invalid type: " + type_name(**value) + ", expected a boolean"));
    }
    return (*value)->get<bool>();
}

// Returns a copy, so the text may outlive the parsed arguments.
std::expected<std::string, std::string> string_argument(CommandInput const& input,
                                                        std::string_view key) {
    auto const value = argument(input, key);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (!(*value)->is_string()) {
        return std::unexpected(invalid_argument_text(
            input, key, "invalid type: " + type_name(**value) + ", expected a string"));
    }
    return (*value)->get<std::string>();
}

void dispatch_command(Launcher const& launcher, shell::CommandCall const& call,
                      shell::Reply reply) {
    // The game window shows the game site's page: it reaches the program only through the URL
    // scheme, never through a command, and learns nothing about which commands exist.
    Command const* command =
        call.window_label == shell::launcher_window_label ? find_command(call.command) : nullptr;
    // A foreign window and an unknown name both end here as null, before the arguments are parsed.
    if (command == nullptr) {
        std::move(reply).reject(unknown_command_text(call.command));
        return;
    }
    nlohmann::json args =
        nlohmann::json::parse(call.args_json, nullptr, /*allow_exceptions=*/false);
    // The call is not refused yet: a command that reads no arguments, such as `info`, still runs.
    if (args.is_discarded()) {
        args = nlohmann::json(); // read as "not an object": every argument is then missing
    }
    // The body finishes before this function returns, so it may refer to the local `args`.
    if (command->run == CommandRun::Sync) {
        answer(std::move(reply), command->body(CommandInput{launcher, command->name, args}));
        return;
    }
    // The shared pointer lets the completion callback be copied without copying the Reply. The
    // callback moves the Reply out, so it must run only once.
    auto shared_reply = std::make_shared<shell::Reply>(std::move(reply));
    // Task and Blocking take the same path. The closure owns a launcher copy and the arguments,
    // since `call` and the locals may be gone when the body runs; `command` points into the static
    // table.
    launcher.runtime->spawn_blocking(
        [launcher, command, args = std::move(args)]() -> CommandResult {
            // CommandInput holds references, so it is built inside the task, over the closure's
            // own members.
            return command->body(CommandInput{launcher, command->name, args});
        },
        [shared_reply](CommandResult result) {
            answer(std::move(*shared_reply), std::move(result));
        });
}

} // namespace zarvo
