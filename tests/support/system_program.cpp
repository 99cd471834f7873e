/*
 * Resolves a program name to a path by walking PATH with the system folders appended, so PATH's
 * own entries win.
 */
#include "support/system_program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velmora::test {
namespace fs = std::filesystem;

fs::path find_program(std::string_view name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string_view::npos) return fs::path(name);
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::string_view rest = dirs;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Empty entries, as in "/bin::/usr/bin", are skipped and do not mean the current folder.
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / name;
            // X_OK also holds for a folder that may be searched, hence the second test.
            if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace velmora::test
