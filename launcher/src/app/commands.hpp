#pragma once

// The command dispatcher: the one handler of the page's program commands. Only the launcher
// window "main" reaches them; a call from any other window is refused exactly like a name that
// the table does not hold, and no body runs. Arguments are read from the call's JSON object
// before a body runs; a missing argument or one of the wrong type rejects the call with a text
// that names the key and the command.
//
// Sync commands run on the main thread inside `dispatch_command` and answer before it returns;
// Task and Blocking commands run their body on the run time's pool and answer when it ends (a
// body that throws rejects the call with the run time's failure text).

#include "app/launcher.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

namespace shell {
struct CommandCall;
class Reply;
} // namespace shell

enum class CommandRun {
    Sync,     // on the main thread, at once
    Task,     // in a task of the run time
    Blocking, // on the run time's pool for blocking work
};

struct CommandInput {
    Launcher const& launcher;
    std::string_view command;
    nlohmann::json const& args; // the argument object (possibly not an object at all)
};

// The answer as JSON text ("null", "true", "{...}"), or the text that rejects the page's call.
using CommandResult = std::expected<std::string, std::string>;
using CommandBody = std::function<CommandResult(CommandInput const&)>;

struct Command {
    std::string_view name;
    CommandRun run;
    CommandBody body;
};

// Every program command, looked up by exact name.
std::vector<Command> const& command_table();

// Main thread: the shell's command handler.
void dispatch_command(Launcher const& launcher, shell::CommandCall const& call, shell::Reply reply);

// Argument readers: the value under `key`, or "invalid args `<key>` for command `<command>`: ..."
std::expected<bool, std::string> bool_argument(CommandInput const& input, std::string_view key);
std::expected<std::string, std::string> string_argument(CommandInput const& input,
                                                        std::string_view key);

// The refusal of a name outside the table, and of every call from a window other than "main".
std::string unknown_command_text(std::string_view command);

} // namespace zarvo
