#pragma once

// Environment variables set or unset for the life of the object, each put back as it was when
// the object first touched it. The environment is the process's own: only for tests that change
// it while no other thread reads it.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo::testing {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(std::string const& name, std::optional<std::string> const& value) {
        set(name, value);
    }
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;
    ~ScopedEnvironment() {
        for (auto const& [name, value] : saved_) {
            apply(name, value);
        }
    }

    // Sets `name` to `value`, or unsets it when there is none.
    void set(std::string const& name, std::optional<std::string> const& value) {
        keep(name);
        apply(name, value);
    }

    // Remembers the value of `name`, to be put back at the end, without changing it.
    void keep(std::string const& name) {
        for (auto const& saved : saved_) {
            if (saved.first == name) {
                return;
            }
        }
        char const* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

private:
    static void apply(std::string const& name, std::optional<std::string> const& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace zarvo::testing
