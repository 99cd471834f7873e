#pragma once
// Runs one test of this binary in a child process (the `...Child.*` bodies
// skip themselves unless VELMORA_TEST_AUTH_CHILD is set).
#include <sys/types.h>

#include <map>
#include <string>

namespace velmora::auth::test {

bool in_auth_child();
// Starts `<suite>.<name>` with the extra environment; returns its pid.
pid_t spawn_auth_child(const std::string& test, const std::map<std::string, std::string>& env);
// The raw wait status.
int wait_child(pid_t pid);

}  // namespace velmora::auth::test
