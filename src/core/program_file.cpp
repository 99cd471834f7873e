/*
 * Stats the executable's path; only ENOENT or ENOTDIR means gone, so a failure like EACCES gives
 * false.
 */
#include "core/program_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/paths.hpp"

namespace velmora::core {

bool current_exe_gone() {
    const auto exe = current_exe();
    struct stat st {};
    return !exe.empty() && ::stat(exe.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace velmora::core
