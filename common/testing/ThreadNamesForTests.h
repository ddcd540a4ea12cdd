#pragma once

// Test helper: the names of the process's threads as the kernel shows them
// (at most 15 characters), so a test can tell which threads run and whether
// a stop let them all go.

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace TestSupport {

// One entry per thread; empty when the thread list cannot be read.
//
// The first call starts and joins one thread of its own before it looks: a
// sanitizer runtime may start a helper thread of its own with the first
// thread the program makes (ThreadSanitizer does), and that thread then
// appears in every list, a baseline taken before the code under test made any
// thread included.
inline std::multiset<std::string> threadNames() {
    static std::once_flag runtimeThreadsStarted;
    std::call_once(runtimeThreadsStarted, [] { std::thread([] {}).join(); });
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
