/*
 * Turns progress structs into JSON text: each serializer fills an ordered object and passes it
 * through dump, and emit_patch_progress hands the patch text to the shell.
 */
#include "patcher/progress.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace zarvo {
namespace {

// Error texts carry paths, which need not be valid UTF-8; the page gets replacement characters
// rather than no event at all.
std::string dump(nlohmann::ordered_json const& value) {
    // An indent of -1 keeps the text on one line, and the false leaves valid non-ASCII characters
    // unescaped. The library's default strict handler would throw on invalid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON has no infinity or NaN, so both become null, while 0.0 stays a number.
nlohmann::ordered_json speed_value(double speed) {
    if (!std::isfinite(speed)) {
        return nullptr;
    }
    return speed;
}

} // namespace

std::string serialize_patch_progress(PatchProgress const& progress) {
    nlohmann::ordered_json value;
    value["phase"] = progress.phase;
    value["done"] = progress.done;
    value["total"] = progress.total;
    value["speed"] = speed_value(progress.speed);
    value["build"] = progress.build;
    value["seq"] = progress.seq;
    value["files"] = progress.files;
    value["msg"] = progress.msg;
    return dump(value);
}

std::string serialize_hd_progress(HdProgress const& progress) {
    nlohmann::ordered_json value;
    value["done"] = progress.done;
    value["total"] = progress.total;
    value["speed"] = speed_value(progress.speed);
    value["groups"] = progress.groups;
    value["complete"] = progress.complete;
    value["group"] = progress.group;
    value["paused"] = progress.paused;
    value["finished"] = progress.finished;
    value["error"] = progress.error;
    return dump(value);
}

// This text travels as a string inside msg, where dump escapes it once more, so a reader has to
// parse twice.
std::string serialize_run_summary(RunSummary const& summary) {
    nlohmann::ordered_json value;
    value["downloaded"] = summary.downloaded;
    value["repaired"] = summary.repaired;
    value["offline"] = summary.offline;
    value["ms"] = summary.ms;
    value["files"] = summary.files;
    return dump(value);
}

void emit_patch_progress(AppHandle& app, PatchProgress const& progress) {
    app.emit("patch", serialize_patch_progress(progress));
}

} // namespace zarvo
