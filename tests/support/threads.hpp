#pragma once
// This process's threads as the kernel lists them, by name. A joined thread
// can stay listed for a moment (the kernel wakes the joiner before it removes
// the entry): wait for a count to drop with `eventually`.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velmora::test {

template <class Match>
int threads_where(Match match) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += match(name) ? 1 : 0;
    }
    return n;
}

inline int threads_named(std::string_view name) {
    return threads_where([name](const std::string& n) { return n == name; });
}

inline int threads_named_from(std::string_view prefix) {
    return threads_where([prefix](const std::string& n) { return n.starts_with(prefix); });
}

}  // namespace velmora::test
