#pragma once

// A failure of the patch run or the background download: its kind, on which the code decides,
// and its text, which the page shows. The texts that begin with "disk:" and "offline:" are part
// of the page's interface (it explains them to the player); every other text is shown unchanged.
// A Failure is made only by the builders below and by `disk_failure` and `offline_failure`
// (pack_checks.hpp), so each kind's text is written in one place; its text reaches the page once,
// where the check answers with its final event or the background download sends its "hd" event.
// A plain value; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarvo {

enum class FailureKind {
    Disk,     // "disk: ...": no room, or the folder cannot be written
    Offline,  // "offline: ...": the content host cannot be reached
    Mismatch, // a pack's bytes do not have its digest; fetching it again may help
    Other,    // anything else, shown unchanged
};

class Failure {
public:
    // "disk: full (<detail>)"
    static Failure disk_full(std::string_view detail);
    // "disk: not writable (<detail>)"
    static Failure disk_not_writable(std::string_view detail);
    // "offline: <detail>"
    static Failure offline(std::string_view detail);
    // `text` unchanged, of kind Mismatch.
    static Failure mismatch(std::string text);
    // `text` unchanged, of kind Other.
    static Failure other(std::string text);

    [[nodiscard]] FailureKind kind() const { return kind_; }
    // The page's text, prefix included.
    [[nodiscard]] std::string const& text() const& { return text_; }
    [[nodiscard]] std::string text() && { return std::move(text_); }
    // The text without the "disk: " or "offline: " that its builder put first (the whole text
    // of other kinds and after `within`).
    [[nodiscard]] std::string_view detail() const {
        return std::string_view(text_).substr(prefix_length_);
    }

    // The same failure with "<context>: " before its text ("<root>: disk: full (...)").
    [[nodiscard]] Failure within(std::string_view context) &&;

    bool operator==(Failure const&) const = default;

private:
    Failure(FailureKind kind, std::string text, std::size_t prefix_length = 0)
        : kind_(kind), text_(std::move(text)), prefix_length_(prefix_length) {}

    FailureKind kind_;
    std::string text_;
    std::size_t prefix_length_;
};

} // namespace zarvo
