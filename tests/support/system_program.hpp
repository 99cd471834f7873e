#pragma once
// Where a test finds a program it runs. An ordinary account's PATH on Debian
// holds no /usr/sbin (nginx, ip, smbd, useradd live there), so after PATH
// the system folders are searched too.
#include <filesystem>
#include <string_view>

namespace velmora::test {

// The executable `name` names: itself when it holds a '/', else the first
// match in PATH, then /usr/sbin and /sbin. Empty when there is none.
std::filesystem::path find_program(std::string_view name);

}  // namespace velmora::test
