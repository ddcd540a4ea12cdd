#pragma once

// Test helper: the names of the process's threads as the kernel shows them
// (at most 15 characters), so a test can tell which threads run and whether
// a stop let them all go.

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <set>
#include <string>

namespace TestSupport {

// One entry per thread; empty when the thread list cannot be read.
inline std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

inline size_t threadsNamed(const std::string& name) {
    return threadNames().count(name);
}

}  // namespace TestSupport
