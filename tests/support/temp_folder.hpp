#pragma once

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes. Tests and benchmarks hold one for each folder tree they build, so that nothing
// they write outlives them and parallel runs never share a folder.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace zarvo::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zarvo-test-XXXXXX");
        // Without a folder no test can mean anything: stop at once rather than write elsewhere.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path_ = pattern;
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace zarvo::testing
