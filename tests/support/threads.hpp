#pragma once
// This process's threads as the kernel lists them, by name.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velmora::test {

// Threads whose name starts with `prefix`. A joined thread can stay listed
// for a moment (the kernel wakes the joiner before it removes the entry):
// wait for a count to drop with `eventually`.
inline int threads_named(std::string_view prefix) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.starts_with(prefix) ? 1 : 0;
    }
    return n;
}

}  // namespace velmora::test
