/*
 * Builds each failure's text and, for the two prefixed kinds, stores the prefix's length beside
 * it, so that `detail()` can cut the prefix off without searching: `disk_full("x")` holds "disk:
 * full (x)" with length 6, and `detail()` gives "full (x)".
 */
#include "patcher/failure.hpp"

#include <utility>

namespace zarvo {

namespace {

constexpr std::string_view disk_prefix = "disk: ";
constexpr std::string_view offline_prefix = "offline: ";

} // namespace

Failure Failure::disk_full(std::string_view detail) {
    return {FailureKind::Disk, std::string(disk_prefix) + "full (" + std::string(detail) + ")",
            disk_prefix.size()};
}

Failure Failure::disk_not_writable(std::string_view detail) {
    return {FailureKind::Disk,
            std::string(disk_prefix) + "not writable (" + std::string(detail) + ")",
            disk_prefix.size()};
}

Failure Failure::offline(std::string_view detail) {
    return {FailureKind::Offline, std::string(offline_prefix) + std::string(detail),
            offline_prefix.size()};
}

Failure Failure::mismatch(std::string text) {
    return {FailureKind::Mismatch, std::move(text)};
}

Failure Failure::other(std::string text) {
    return {FailureKind::Other, std::move(text)};
}

Failure Failure::within(std::string_view context) && {
    // The prefix length falls back to 0, since the old prefix no longer stands at the front; the
    // kind is kept.
    return {kind_, std::string(context) + ": " + text_};
}

} // namespace zarvo
