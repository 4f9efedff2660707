#pragma once

// What the program's background work (the patch run, the background download, the check worker)
// needs of the desktop web-view shell. The real application implements it; tests use a recording
// fake. Both calls are safe from any thread.

#include <filesystem>
#include <string_view>

namespace zarvo::shell {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends the event `name` with the JSON text `payload_json` to every window. Delivery failures
    // are ignored: an emitter never waits for, or learns about, the page.
    virtual void emit(std::string_view name, std::string_view payload_json) = 0;

    // The application's resource folder: the folder of the program's own files, beside which
    // content shipped with the program is looked for.
    virtual std::filesystem::path resource_dir() const = 0;
};

} // namespace zarvo::shell
