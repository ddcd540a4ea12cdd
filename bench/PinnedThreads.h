#pragma once

// Shared by the benchmarks that give a part of the process a CPU of its own:
// the CPUs the process may run on, pinning a thread, the threads of the
// process (to tell the ones a component made from those there before it) and
// the CPU time a set of threads has used.

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace PinnedThreads {

// The CPUs the process may run on, in order.
inline std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) {
                cpus.push_back(c);
            }
        }
    }
    return cpus;
}

// tid 0: the calling thread.
inline bool pinThread(pid_t tid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) {
        CPU_SET(c, &set);
    }
    return ::sched_setaffinity(tid, sizeof(set), &set) == 0;
}

// The threads of the process.
inline std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') {
                ids.insert(static_cast<pid_t>(std::atol(e->d_name)));
            }
        }
        ::closedir(dir);
    }
    return ids;
}

// The threads made since `before` was read, each pinned to `cpus` (those that
// could not be pinned are left out).
inline std::set<pid_t> pinThreadsMadeSince(const std::set<pid_t>& before, const std::vector<int>& cpus) {
    std::set<pid_t> made;
    for (pid_t id : threadIds()) {
        if (before.count(id) == 0 && pinThread(id, cpus)) {
            made.insert(id);
        }
    }
    return made;
}

// CPU time the threads have used so far (the scheduler's own account, in
// ns); a thread that ended meanwhile counts no more.
inline uint64_t threadsCpuNanos(const std::set<pid_t>& ids) {
    uint64_t total = 0;
    for (pid_t id : ids) {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
        uint64_t ns = 0;
        if (in >> ns) {
            total += ns;
        }
    }
    return total;
}

}  // namespace PinnedThreads
