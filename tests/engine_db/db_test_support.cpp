/*
 * Gives the catalog tests their configs, their view of a database through the sqlite3 command, and
 * their child processes. `spawn_child` picks a ready file name, hands it to the child in the
 * environment and returns at once. The caller then polls with `wait_ready` and collects the exit
 * code with `wait`. Both may reap the process, which can happen only once.
 */
#include "db_test_support.hpp"

#include <gtest/gtest.h>

#include "engine/db/catalog_additions.hpp"
#include "support/eventually.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

extern char** environ;

namespace velmora::engine::db::test {

LibraryConfig test_config(const std::filesystem::path& support) {
    auto c = LibraryConfig::for_support_dir(support);
    c.timings.locks.wait = std::chrono::milliseconds(10'000);
    return c;
}

std::string schema_text(const std::filesystem::path& db) {
    return run_command("sqlite3 '" + db.string() + "' .schema");
}

std::string integrity_check(const std::filesystem::path& db) {
    return run_command("sqlite3 '" + db.string() + "' 'PRAGMA integrity_check'");
}

bool Child::wait_ready(std::chrono::milliseconds timeout) const {
    bool ready = false;
    velmora::test::eventually(
        [&] {
            if ((ready = std::filesystem::exists(ready_file))) return true;
            int status = 0;
            // Zero means the child still runs, so polling goes on. Once it has been reaped here, a
            // later `wait()` gets -1.
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            // The child may have created the file and exited between the first check and
            // `waitpid`, so look once more.
            ready = std::filesystem::exists(ready_file);
            return true;
        },
        timeout, std::chrono::milliseconds(5));
    return ready;
}

int Child::wait() const {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by `kill_now` gives 128 + 9 = 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void Child::kill_now() const {
    ::kill(pid, SIGKILL);
}

Child spawn_child(const std::string& mode, const std::filesystem::path& db_path,
                  const std::filesystem::path& dir, const std::map<std::string, std::string>& extra_env) {
    static std::atomic<int> counter{0};
    Child c;
    // The pid separates test processes sharing `dir`, the counter the children of one process.
    c.ready_file = dir / ("ready-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("VELMORA_DB_TEST_CHILD=" + mode);
    env.push_back("VELMORA_DB_TEST_DB=" + db_path.string());
    env.push_back("VELMORA_DB_TEST_READY=" + c.ready_file.string());
    for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
    // These pointers refer into the strings of `env`, which must not grow or change from here
    // until the spawn.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), nullptr};
    ::posix_spawn(&c.pid, exe.c_str(), nullptr, nullptr, argv, envp.data());
    return c;
}

AdditionsCatalog::AdditionsCatalog() {
    auto w = lib.write_conn();
    // `ASSERT_TRUE` returns from its function, which a constructor does not allow, hence
    // `EXPECT_TRUE`.
    auto r = apply_catalog_schema_additions(*w);
    EXPECT_TRUE(r) << r.error().message;
}

void AdditionsCatalog::exec(const std::string& sql) {
    auto w = lib.write_conn();
    auto r = w->execute_batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

}  // namespace velmora::engine::db::test
