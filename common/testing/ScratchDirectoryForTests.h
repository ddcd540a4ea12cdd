#pragma once

// Test aid: a fresh directory under /tmp for one test, removed with everything
// in it when the object goes. path() is empty when it could not be made.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace TestSupport {

class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/tessal-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        _path = made != nullptr ? made : "";
    }
    ~ScratchDirectory() {
        if (!_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(_path, ignored);
        }
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

}  // namespace TestSupport
