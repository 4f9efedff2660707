#pragma once

// What the program's background work (the patch run, the background download, the check worker)
// needs of the running application: events to the page and the folder of the program's own
// files. The launcher hands its shell application in through an adapter (app/shell_app_handle);
// tests use a recording fake. Both calls are safe from any thread.

#include <filesystem>
#include <string_view>

namespace zarvo {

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

} // namespace zarvo
