/*
 * Keeps emitted events in one list behind a mutex and answers questions about it from copies. The
 * queries build on one another: patch phases come from the payloads of one event name, and those
 * from a snapshot of the list, so emission order holds throughout. The derived queries take no
 * lock themselves, because the accessors below them do and the mutex is not recursive.
 */
#include "support/recording_app.hpp"

#include <nlohmann/json.hpp>

namespace zarvo::testing {

RecordingApp::RecordingApp(std::filesystem::path resource_dir)
    : resource_dir_(std::move(resource_dir)) {}

void RecordingApp::emit(std::string_view name, std::string_view payload_json) {
    std::lock_guard guard(mutex_);
    events_.push_back({std::string(name), std::string(payload_json)});
}

std::filesystem::path RecordingApp::resource_dir() const {
    std::lock_guard guard(mutex_);
    return resource_dir_;
}

void RecordingApp::set_resource_dir(std::filesystem::path resource_dir) {
    std::lock_guard guard(mutex_);
    resource_dir_ = std::move(resource_dir);
}

std::vector<RecordedEvent> RecordingApp::events() const {
    std::lock_guard guard(mutex_);
    return events_;
}

std::vector<std::string> RecordingApp::payloads(std::string_view name) const {
    std::vector<std::string> result;
    for (auto const& event : events()) {
        if (event.name == name) {
            result.push_back(event.payload);
        }
    }
    return result;
}

std::vector<std::string> RecordingApp::patch_phases() const {
    std::vector<std::string> result;
    for (auto const& payload : payloads("patch")) {
        auto value = nlohmann::json::parse(payload, nullptr, false);
        // Text that does not parse gives an empty string, as does an object without a phase, so
        // the result keeps one entry per patch event.
        result.push_back(value.is_object() ? value.value("phase", std::string()) : std::string());
    }
    return result;
}

std::vector<std::string> RecordingApp::distinct_patch_phases() const {
    std::vector<std::string> result;
    for (auto& phase : patch_phases()) {
        // Compares neighbours only: a, a, b, a becomes a, b, a.
        if (result.empty() || result.back() != phase) {
            result.push_back(std::move(phase));
        }
    }
    return result;
}

void RecordingApp::clear() {
    std::lock_guard guard(mutex_);
    events_.clear();
}

} // namespace zarvo::testing
