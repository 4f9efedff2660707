#include "shell/shell.hpp"

namespace zarvo::shell {

namespace {
constexpr char const* unanswered_text = "shell: the command gave no answer";
}

Reply::Reply(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (sink_) {
            sink_->reject(unanswered_text);
        }
        sink_ = std::move(other.sink_);
    }
    return *this;
}

Reply::~Reply() {
    // A dropped reply still answers, so that the page's promise settles.
    if (sink_) {
        sink_->reject(unanswered_text);
    }
}

void Reply::resolve(std::string json) && {
    if (auto sink = std::move(sink_)) {
        sink->resolve(std::move(json));
    }
}

void Reply::reject(std::string text) && {
    if (auto sink = std::move(sink_)) {
        sink->reject(std::move(text));
    }
}

SchemeResponder::SchemeResponder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
SchemeResponder::SchemeResponder(SchemeResponder&&) noexcept = default;

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
    if (this != &other) {
        if (sink_) {
            sink_->fail();
        }
        sink_ = std::move(other.sink_);
    }
    return *this;
}

SchemeResponder::~SchemeResponder() {
    if (sink_) {
        sink_->fail();
    }
}

void SchemeResponder::respond(SchemeResponse response) && {
    if (auto sink = std::move(sink_)) {
        sink->respond(std::move(response));
    }
}

} // namespace zarvo::shell
