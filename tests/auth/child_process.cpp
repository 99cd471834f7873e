/*
 * Runs a single test of the current binary in a second process. The parent builds an environment
 * that marks the child and names the shared support folder, spawns the same executable with a
 * gtest filter, and later reaps it. In the child, in_auth_child must run before anything uses the
 * support folder, since it also points that folder at the parent's.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/paths.hpp"

extern char** environ;

namespace velmora::auth::test {

bool in_auth_child() {
    if (std::getenv("VELMORA_TEST_AUTH_CHILD") == nullptr) return false;
    // The test binary's own log environment moved the support folder: use the parent's.
    if (const char* dir = std::getenv("VELMORA_TEST_AUTH_SUPPORT")) ::setenv("VELMORA_SUPPORT_DIR", dir, 1);
    return true;
}

pid_t spawn_auth_child(const std::string& test, const std::map<std::string, std::string>& env) {
    // envp will hold pointers into these strings, so the list is complete before the first pointer
    // is taken; a later append could move them.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.emplace_back("VELMORA_TEST_AUTH_CHILD=1");
    env_text.emplace_back("VELMORA_TEST_AUTH_SUPPORT=" + core::support_dir().string());
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = core::current_exe().string();
    std::string filter = "--gtest_filter=" + test;
    std::vector<char*> argv{exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, and pid is unspecified after a
    // failure, hence the reset to -1.
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace velmora::auth::test
