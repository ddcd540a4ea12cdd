#pragma once

// Test aid: where a test program finds the project's files. Both trees are
// found at run time from the program's own location instead of being compiled
// in, so no test object depends on the folder the tree was cloned into and a
// fresh clone of the same tree reuses what the compiler cache holds.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace TestSupport {

// The build tree: the nearest folder above the running program that holds a
// CMakeCache.txt; empty when there is none.
inline const std::string& buildRoot() {
    static const std::string root = [] {
        std::error_code error;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
        for (std::filesystem::path p = program.parent_path(); !p.empty(); p = p.parent_path()) {
            if (std::filesystem::exists(p / "CMakeCache.txt", error)) {
                return p.string();
            }
            if (p == p.parent_path()) {
                break;
            }
        }
        return std::string();
    }();
    return root;
}

// The source tree that build tree was configured from; empty when unknown.
inline const std::string& sourceRoot() {
    static const std::string root = [] {
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        std::ifstream cache(buildRoot() + "/CMakeCache.txt");
        for (std::string line; std::getline(cache, line);) {
            if (line.compare(0, key.size(), key) == 0) {
                return line.substr(key.size());
            }
        }
        return std::string();
    }();
    return root;
}

// A path given relative to the source tree or to the build tree.
inline std::string sourcePath(const std::string& relative) {
    return sourceRoot() + "/" + relative;
}
inline std::string buildPath(const std::string& relative) {
    return buildRoot() + "/" + relative;
}

#ifdef TESSAL_TEST_LAYER_DIR
// A file of the testdata folder of the layer the test belongs to.
inline std::string testDataPath(const std::string& name) {
    return sourcePath(std::string(TESSAL_TEST_LAYER_DIR) + "/testdata/" + name);
}
#endif

}  // namespace TestSupport
