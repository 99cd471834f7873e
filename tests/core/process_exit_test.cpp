/*
 * Checks the names of exit reasons and the traces a recorded exit leaves in memory, in the text
 * log and in the diagnostic log. ExitRecords runs in a child process, because the counts and the
 * last exit belong to the process and must start empty. It writes what the query functions return
 * to the file named by EXIT_REPORT, and the parent compares that report and then reads both logs.
 * The order of the child's calls matters: one exit is recorded before init_logging and two after
 * it, and the parent tells them apart by their prefixes.
 */
#include "core/process_exit.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <map>

#include "core/diagnostic_log.hpp"
#include "core/paths.hpp"
#include "core/text_log.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
std::filesystem::path in_process_log();
std::uintmax_t log_mark();
std::string log_text_since(std::uintmax_t mark);
int run_log_child(const std::string& name, const std::map<std::string, std::string>& env);
bool in_log_child();
}  // namespace velmora::test

namespace velmora::core {
namespace {

TEST(ProcessExit, ReasonNamesTable) {
    const std::pair<ExitReason, std::string_view> cases[] = {
        {ExitReason::UserCloseMainWindow, "user_close_main_window"},
        {ExitReason::WebviewBootFailure, "webview_boot_failure"},
        {ExitReason::Webview2RendererReloadExhausted, "webview2_renderer_reload_exhausted"},
        {ExitReason::ServiceNormalShutdown, "service_normal_shutdown"},
        {ExitReason::ServiceDuplicateInstanceExit, "service_duplicate_instance_exit"},
    };
    for (const auto& [r, name] : cases) EXPECT_EQ(exit_reason_name(r), name);
    // Pins the number as well as the name, so an enumerator slipped in ahead of it and shifting
    // the values would fail.
    EXPECT_EQ(static_cast<int>(ExitReason::ServiceDuplicateInstanceExit), 12);
}

// Exit records of a fresh process: none before the first, then counts and the last one.
TEST(LogChild, ExitRecords) {
    if (!test::in_log_child()) GTEST_SKIP();
    // The parent sets this variable; the skip above keeps an ordinary run from reaching a null
    // getenv result.
    std::ofstream out(std::getenv("EXIT_REPORT"));
    out << (last_process_exit() ? "last" : "none") << " " << process_exit_counts().size() << "\n";
    record_process_exit(ExitReason::InstanceGuardTerminated, "first");  // before logging: [unknown:0]
    init_logging(logs_dir(), kLogBaseName, LogRole::Service, false);
    record_process_exit(ExitReason::InstanceGuardTerminated, "second");
    record_process_exit(ExitReason::UserCloseMainWindow, "closed");
    auto last = last_process_exit();
    out << last->first << " " << last->second << "\n";
    // The parent compares the whole report, so the order of iteration counts too:
    // instance_guard_terminated=2 comes before user_close_main_window=1.
    for (const auto& [k, v] : process_exit_counts()) out << k << "=" << v << "\n";
}

TEST(IntegrationProcessExit, RecordsInEveryLog) {
    test::TempEnv env;
    auto report = env.root() / "report.txt";
    int status = test::run_log_child("ExitRecords", {{"EXIT_REPORT", report.string()}});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(report);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(
        all,
        "none 0\nuser_close_main_window closed\ninstance_guard_terminated=2\nuser_close_main_window=1\n");

    std::ifstream log(logs_dir() / "VelmoraConnector_rCURRENT.log");
    std::vector<std::string> direct, logged;
    for (std::string l; std::getline(log, l);) {
        // The first space ends the "[role:pid]" prefix. In "[unknown:0] [exit] reason=..." it is
        // at index 11, so the comparison starts at 12. Lines from the logger have other text there
        // and are recognised by their level and target.
        auto sp = l.find(' ');
        if (l.compare(sp + 1, 7, "[exit] ") == 0)
            direct.push_back(l);
        else if (l.find("ERROR [velmora_connector_core::process_exit]") != std::string::npos)
            logged.push_back(l);
    }
    ASSERT_EQ(direct.size(), 3u);
    EXPECT_EQ(direct[0], "[unknown:0] [exit] reason=instance_guard_terminated detail=first");
    EXPECT_TRUE(direct[1].starts_with("[service:")) << direct[1];
    EXPECT_TRUE(direct[1].ends_with(" [exit] reason=instance_guard_terminated detail=second"));
    EXPECT_EQ(logged.size(), 2u);  // the logger itself only runs after the set-up

    std::ifstream diag(diagnostic_log_path());
    std::string line;
    // Only the first line is read: the exit recorded before init_logging, which shows that the
    // diagnostic log does not depend on that call.
    ASSERT_TRUE(std::getline(diag, line));
    auto v = parse_json(line);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)["level"], "error");
    EXPECT_EQ((*v)["cat"], "system");
    EXPECT_EQ((*v)["msg"], "[exit] reason=instance_guard_terminated detail=first");
    // Compares the whole object, so an additional key fails as well as a wrong value.
    EXPECT_EQ(
        (*v)["data"],
        (Json{{"event", "process_exit"}, {"reason", "instance_guard_terminated"}, {"detail", "first"}}));
}

}  // namespace
}  // namespace velmora::core
