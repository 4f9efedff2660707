#pragma once

// A recording fake of the shell's application handle: every emitted event is kept, in emission
// order, and the resource folder is whatever the test sets. Safe from any thread, like the real
// one.

#include "base/app_handle.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo::testing {

struct RecordedEvent {
    std::string name;
    std::string payload; // the JSON text as emitted
};

class RecordingApp final : public AppHandle {
public:
    RecordingApp() = default;
    explicit RecordingApp(std::filesystem::path resource_dir);

    void emit(std::string_view name, std::string_view payload_json) override;
    std::filesystem::path resource_dir() const override;

    void set_resource_dir(std::filesystem::path resource_dir);
    std::vector<RecordedEvent> events() const;
    // The payloads of the events named `name`, in order.
    std::vector<std::string> payloads(std::string_view name) const;
    // The "phase" of every "patch" event, in order.
    std::vector<std::string> patch_phases() const;
    // The same, with runs of one phase folded into one entry ("download", "download" -> one).
    std::vector<std::string> distinct_patch_phases() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::filesystem::path resource_dir_;
    std::vector<RecordedEvent> events_;
};

} // namespace zarvo::testing
