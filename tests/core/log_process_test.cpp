// Logging across real processes. The test binary re-runs itself as the child:
// `LogChild.*` tests do their work only when VELMORA_TEST_LOG_CHILD is set
// and are skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/engine_event.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velmora::test {
int run_log_child_to(const std::string& name, const std::map<std::string, std::string>& env,
                     const std::string& stderr_path);
namespace fs = std::filesystem;

// Runs this test binary's `LogChild.<name>` with extra environment
// variables and its standard error sent to `stderr_path`; returns the raw
// wait status.
int run_log_child_to(const std::string& name, const std::map<std::string, std::string>& env,
                     const std::string& stderr_path) {
    // The child gets the parent's whole environment with the extra variables added at the end.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.emplace_back("VELMORA_TEST_LOG_CHILD=1");
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // Pointers are taken only after env_text is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    // posix_spawn finds the end of both lists by a null pointer.
    envp.push_back(nullptr);
    std::string exe = core::current_exe().string();
    // The filter names exactly one test, so the child never runs the parent tests and starts no
    // children of its own.
    std::string filter = "--gtest_filter=LogChild." + name;
    std::vector<char*> argv{exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's own test report goes to /dev/null and doesn't mix with the parent's output.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // O_TRUNC empties a file left by an earlier run, so the caller reads this child's output only.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error code directly. The -1 given back here doesn't satisfy
    // WIFEXITED, so callers that check it see a failed start as a failure.
    if (rc != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait. Without the retry, status would stay 0, which reads as a
    // clean exit, while the child was still running.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int run_log_child(const std::string& name, const std::map<std::string, std::string>& env) {
    return run_log_child_to(name, env, "/dev/null");
}

bool in_log_child() {
    // Only the presence of the variable counts, not its value.
    return std::getenv("VELMORA_TEST_LOG_CHILD") != nullptr;
}

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty is returned as an empty string; the fallback is for an
    // unset one only.
    return v ? v : fallback;
}

// A file that can't be opened gives an empty list, not an error, so callers check the counts or
// contents they expect.
std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace velmora::test

namespace velmora::core {
namespace {
namespace fs = std::filesystem;
using test::in_log_child;
using test::read_lines;
using test::run_log_child;

// ---------------------------------------------------------------- children

// Writes LINES text-log lines and diagnostic events from THREADS threads.
TEST(LogChild, Writer) {
    if (!in_log_child()) GTEST_SKIP();
    // Any value other than "gui" selects the service role.
    auto role = test::env_or("LOG_ROLE", "gui") == "gui" ? LogRole::Gui : LogRole::Service;
    // The first limit is the size at which a file rotates, the second the number of rotated files
    // kept; the parent test counts on that 5.
    TextLogLimits limits{std::stoull(test::env_or("LOG_ROTATE", "50000000")), 5};
    // The diagnostic log gets its rotation size before the threads write their first event.
    reset_diagnostic_log_writer({std::stoull(test::env_or("DIAG_ROTATE", "5000000"))});
    init_logging(logs_dir(), kLogBaseName, role, false, limits);
    const int threads = std::stoi(test::env_or("LOG_THREADS", "4"));
    const int lines = std::stoi(test::env_or("LOG_LINES", "1000"));
    const std::string who = test::env_or("LOG_ROLE", "gui");
    // Both children start writing together: each announces itself and waits
    // (bounded) for the other.
    if (const char* barrier = std::getenv("LOG_BARRIER")) {
        fs::path dir(barrier);
        // The marker is named after the role, which is the name the other child waits for. If the
        // wait runs out, the child writes anyway, and the parent notices from how little the two
        // outputs interleave.
        std::ofstream(dir / who) << "ready";
        (void)test::eventually([&] { return fs::exists(dir / "gui") && fs::exists(dir / "service"); },
                               std::chrono::seconds(20));
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference
        // and outlives the threads, which are joined below.
        pool.emplace_back([&, t] {
            // Each thread counts up from 0 on its own, so the parent can find a lost, repeated or
            // reordered line for each role and thread.
            for (int i = 0; i < lines; ++i) {
                VLOG_INFO("velmora::test",
                          "[LogTest] seq={}:{}:{} padding=xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", who, t,
                          i);
                // The keys are given out of order, "b" before "a", so the parent's check on key
                // order has something to prove.
                write_diagnostic_event("info", "test", "seq",
                                       Json{{"who", who}, {"thread", t}, {"i", i}, {"b", "x"}, {"a", "y"}});
            }
        });
    }
    for (auto& th : pool) th.join();
}

// Logs one line before and one after the logging set-up, plus a direct append before it.
TEST(LogChild, EarlyAndLate) {
    if (!in_log_child()) GTEST_SKIP();
    (void)append_to_current_log("direct before setup");
    // Set-up gives the process its tag. The append above must therefore stay before it, and the
    // one below after it.
    init_logging(logs_dir(), kLogBaseName, LogRole::Gui, false);
    (void)append_to_current_log("direct after setup");
}

// Another engine-event subscriber is installed before the logging set-up.
TEST(LogChild, ForeignSubscriberFirst) {
    if (!in_log_child()) GTEST_SKIP();
    // This subscriber does nothing; it only occupies the place, so that set-up finds it taken and
    // doesn't report its bridge as active.
    set_engine_event_subscriber([](const EngineEvent&) {});
    init_logging(logs_dir(), kLogBaseName, LogRole::Gui, false);
}

// The log folder cannot be created: the logger falls back to the console.
TEST(LogChild, FallbackWhenFolderUnusable) {
    if (!in_log_child()) GTEST_SKIP();
    // A plain file in the folder's place makes the creation of the log folder fail. An ofstream
    // creates no parent folders, so the parent test makes "data" beforehand.
    std::ofstream(roaming_data_dir()) << "a file where the folder should be";
    init_logging(logs_dir(), kLogBaseName, LogRole::Gui, true);
    VLOG_INFO("velmora::test", "[LogTest] after fallback");
    // The console fallback keeps the info threshold, so this line must not appear in the captured
    // output.
    VLOG_DEBUG("velmora::test", "[LogTest] debug stays out");
}

// Logs at three levels with a working log folder; LOG_DESKTOP picks the flag.
TEST(LogChild, ConsoleCopy) {
    if (!in_log_child()) GTEST_SKIP();
    init_logging(logs_dir(), kLogBaseName, LogRole::Gui, test::env_or("LOG_DESKTOP", "0") == "1");
    VLOG_INFO("velmora::test", "[LogTest] info line");
    VLOG_WARN("velmora::test", "[LogTest] warn line");
    VLOG_DEBUG("velmora::test", "[LogTest] debug line");
}

// ------------------------------------------------------------------ parent

struct Parsed {
    std::string tag;
    std::string rest;
};

// "[gui:123] [2025-03-01 18:04:22.123456 +01:00] INFO [target] file:line: msg"
bool parse_text_line(const std::string& line, std::string* tag, std::string* message) {
    // On failure the tag may already be set, since it is stored before the timestamp is checked.
    // The message is stored on success only.
    if (line.empty() || line[0] != '[') return false;
    // In "[gui:123] [2025-..." this is index 8, so the tag is the first 9 characters and the
    // timestamp starts at 11.
    auto close = line.find("] [");
    if (close == std::string::npos) return false;
    *tag = line.substr(0, close + 1);
    auto ts_end = line.find("] ", close + 3);
    // The timestamp is exactly 33 characters wide, so in the example above its closing bracket has
    // to be at 44.
    if (ts_end == std::string::npos || ts_end - (close + 3) != 33) return false;
    auto ts = line.substr(close + 3, 33);
    if (ts[4] != '-' || ts[10] != ' ' || ts[19] != '.' || ts[26] != ' ' || (ts[27] != '+' && ts[27] != '-'))
        return false;
    auto body = line.substr(ts_end + 2);
    // The first ": " ends "file:line", because "velmora::test" and "x.cpp:12" hold no colon
    // followed by a space. Any later ": " stays in the message.
    auto msg = body.find(": ");
    if (msg == std::string::npos) return false;
    *message = body.substr(msg + 2);
    return true;
}

// Objects are checked at every depth, also inside arrays, and plain values pass. The comparison is
// strict, so a repeated key fails as well as a misplaced one.
bool keys_in_byte_order(const OrderedJson& v) {
    if (v.is_object()) {
        std::string prev;
        // The flag marks the first key, which has no predecessor. Comparing it with the empty prev
        // would wrongly reject an empty first key.
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first && !(prev < it.key())) return false;
            prev = it.key();
            first = false;
            if (!keys_in_byte_order(it.value())) return false;
        }
    } else if (v.is_array()) {
        for (const auto& e : v)
            if (!keys_in_byte_order(e)) return false;
    }
    return true;
}

struct ConcurrencyCase {
    // Both rotation sizes are in bytes and reach the children through LOG_ROTATE and DIAG_ROTATE.
    std::uint64_t text_rotate;
    bool text_keeps_all;  // small enough volume that no rotated file is pruned
    std::uint64_t diag_rotate;
};

class IntegrationLogProcesses : public ::testing::TestWithParam<ConcurrencyCase> {};

TEST_P(IntegrationLogProcesses, TwoProgramsShareTheLogFamilies) {
    const auto c = GetParam();
    test::TempEnv env;
    // Two children with 4 threads of 1200 lines each give 9600 numbered lines, and as many
    // diagnostic events.
    const int threads = 4, lines = 1200;
    std::map<std::string, std::string> vars{{"LOG_THREADS", std::to_string(threads)},
                                            {"LOG_LINES", std::to_string(lines)},
                                            {"LOG_ROTATE", std::to_string(c.text_rotate)},
                                            {"DIAG_ROTATE", std::to_string(c.diag_rotate)},
                                            {"LOG_BARRIER", env.root().string()}};
    auto gui_vars = vars, svc_vars = vars;
    gui_vars["LOG_ROLE"] = "gui";
    svc_vars["LOG_ROLE"] = "service";
    int gui_status = 0, svc_status = 0;
    // run_log_child returns only when its child has ended, so each call needs its own thread. One
    // after the other, the first child would wait at the barrier for a partner not yet started.
    std::thread a([&] { gui_status = run_log_child("Writer", gui_vars); });
    std::thread b([&] { svc_status = run_log_child("Writer", svc_vars); });
    a.join();
    b.join();
    ASSERT_TRUE(WIFEXITED(gui_status) && WEXITSTATUS(gui_status) == 0);
    ASSERT_TRUE(WIFEXITED(svc_status) && WEXITSTATUS(svc_status) == 0);

    // ---- text log: rotation order, every line parses, no gap per writer ----
    auto listed = list_text_log_files(logs_dir());
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front().filename(), "VelmoraConnector_rCURRENT.log");
    // Oldest first: the rotated files in increasing number, then the current one.
    std::vector<fs::path> files(listed.begin() + 1, listed.end());
    // The listing puts the current file first although it holds the newest lines, so it is moved
    // to the end to read the lines in the order they were written.
    files.push_back(listed.front());
    std::vector<std::uint32_t> numbers;
    // The last entry is the current file, which has no number, so the loop stops before it.
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
        auto rank = log_file_rank(files[i].filename().string());
        ASSERT_EQ(rank.first, 1u) << files[i];
        numbers.push_back(rank.second);
    }
    EXPECT_LE(numbers.size(), 5u);
    EXPECT_GE(numbers.size(), 1u) << "volume should have rotated at least once";
    // The kept numbers must follow one another, as in 12, 13, 14; a gap would mean that a file
    // vanished from the middle.
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    if (c.text_keeps_all) {
        // With nothing pruned, the very first rotated file, number 0, is still there.
        EXPECT_EQ(numbers.front(), 0u);
    } else {
        EXPECT_EQ(numbers.size(), 5u);
    }

    std::map<std::string, int> next;  // "who:thread" -> next expected seq
    std::set<std::string> tags;
    int switches = 0;  // consecutive lines from different processes
    std::string prev_tag;
    for (const auto& f : files) {
        // Two processes may pass the size test at once; each adds one line.
        EXPECT_LE(fs::file_size(f), c.text_rotate + 1024) << f;
        for (const auto& line : read_lines(f)) {
            std::string tag, msg;
            ASSERT_TRUE(parse_text_line(line, &tag, &msg)) << line;
            // This cuts "[gui:123]" to "[gui", so the set holds roles and not single processes.
            tags.insert(tag.substr(0, tag.find(':')));
            // prev_tag is kept from one file to the next, so a change of writer at a file boundary
            // counts too.
            switches += !prev_tag.empty() && tag != prev_tag;
            prev_tag = tag;
            // Set-up writes lines of its own, which carry no sequence number.
            if (!msg.starts_with("[LogTest] seq=")) continue;
            // "[LogTest] seq=" is 14 characters long. From "seq=gui:2:57 padding=" this takes
            // "gui:2:57", which splits at the last colon into the key "gui:2" and the number 57.
            auto spec = msg.substr(14, msg.find(' ', 14) - 14);
            auto last = spec.rfind(':');
            std::string key = spec.substr(0, last);
            int seq = std::stoi(spec.substr(last + 1));
            auto it = next.find(key);
            if (it == next.end()) {
                if (c.text_keeps_all) {
                    EXPECT_EQ(seq, 0) << key;
                }
                // After pruning, a writer's first kept line may have any number, so counting
                // starts from what is found.
                next[key] = seq + 1;
            } else {
                // Each later line must carry exactly the next number, so a lost, repeated or
                // swapped line fails here.
                ASSERT_EQ(seq, it->second) << key << " in " << f;
                ++it->second;
            }
        }
    }
    if (c.text_keeps_all) {
        EXPECT_EQ(tags, (std::set<std::string>{"[gui", "[service"}));
        // One program writing wholly after the other would give a single switch.
        EXPECT_GT(switches, 2) << "the two processes did not write at the same time";
    }
    // Pruning may drop a writer that finished early entirely; what is kept
    // is an unbroken tail of every writer that remains.
    if (c.text_keeps_all) {
        ASSERT_EQ(next.size(), 2u * threads);
    }
    // Without this check, the loop below would pass on an empty map.
    ASSERT_FALSE(next.empty());
    for (const auto& [key, n] : next) EXPECT_EQ(n, lines) << key;

    // ---- diagnostic log: every line is JSON with keys in byte order ----
    auto diag = diagnostic_log_files();
    ASSERT_EQ(diag.size(), 2u) << "expected one rotation of the diagnostic log";
    std::map<std::string, std::vector<int>> seen;
    // The list starts with the newer file, so it is walked backwards to collect each thread's
    // numbers in the order written.
    for (auto it = diag.rbegin(); it != diag.rend(); ++it) {  // older generation first
        for (const auto& line : read_lines(*it)) {
            auto v = parse_ordered_json(line);
            ASSERT_TRUE(v.has_value()) << line;
            ASSERT_TRUE(keys_in_byte_order(*v)) << line;
            ASSERT_TRUE(v->contains("ts") && v->contains("level") && v->contains("cat") &&
                        v->contains("msg"));
            const auto& d = (*v)["data"];
            seen[d["who"].get<std::string>() + ":" + std::to_string(d["thread"].get<int>())].push_back(
                d["i"].get<int>());
        }
    }
    ASSERT_EQ(seen.size(), 2u * threads);
    for (const auto& [key, seqs] : seen) {
        // One rotation leaves both generations on disk, so here no event may be missing, also in
        // the case that prunes the text log.
        ASSERT_EQ(seqs.size(), static_cast<std::size_t>(lines)) << key;
        for (int i = 0; i < lines; ++i) ASSERT_EQ(seqs[static_cast<std::size_t>(i)], i) << key;
    }
}

// ~1.7 MB of text lines per run: with 400 kB files four rotations keep
// everything; with 100 kB files many rotations prune down to five. The
// diagnostic volume (~1.25 MB) rotates once at 800 kB.
INSTANTIATE_TEST_SUITE_P(Rotation, IntegrationLogProcesses,
                         ::testing::Values(ConcurrencyCase{400'000, true, 800'000},
                                           ConcurrencyCase{100'000, false, 800'000}),
                         [](const auto& info) { return info.param.text_keeps_all ? "KeepsAll" : "Prunes"; });

TEST(IntegrationLogProcess, TagIsUnknownBeforeSetupAndAppendsAcrossRestarts) {
    test::TempEnv env;
    ASSERT_TRUE(WIFEXITED(run_log_child("EarlyAndLate", {})));
    ASSERT_TRUE(WIFEXITED(run_log_child("EarlyAndLate", {})));
    auto lines = read_lines(logs_dir() / "VelmoraConnector_rCURRENT.log");
    std::vector<std::string> direct;
    // Only the direct appends contain " direct ", and the text before the first space is the tag.
    for (const auto& l : lines)
        if (l.find(" direct ") != std::string::npos) direct.push_back(l.substr(0, l.find(' ')));
    // Both runs are in the one current file: the restart appended.
    ASSERT_EQ(direct.size(), 4u);
    // An append made before set-up already goes to the current file, under a placeholder tag.
    EXPECT_EQ(direct[0], "[unknown:0]");
    EXPECT_TRUE(direct[1].starts_with("[gui:"));
    EXPECT_EQ(direct[2], "[unknown:0]");
    EXPECT_TRUE(direct[3].starts_with("[gui:"));
    // The tag differs between two processes of the same role, so the second run must not repeat
    // the first one's.
    EXPECT_NE(direct[1], direct[3]);
}

TEST(IntegrationLogProcess, BridgeReportsActiveOnlyWhenItInstalledItsSubscriber) {
    auto bridge_lines = [](const std::string& child) {
        // Each call gets a fresh environment, so the second child's log can't contain the first
        // one's bridge line. The log is read while that environment still exists.
        test::TempEnv env;
        EXPECT_TRUE(WIFEXITED(run_log_child(child, {})));
        int n = 0;
        for (const auto& l : read_lines(logs_dir() / "VelmoraConnector_rCURRENT.log"))
            n += l.find("[tracing] engine bridge active") != std::string::npos;
        return n;
    };
    EXPECT_EQ(bridge_lines("EarlyAndLate"), 1);
    EXPECT_EQ(bridge_lines("ForeignSubscriberFirst"), 0);
}

// The desktop program copies what it logs at info and above to standard
// error; the service writes its file only.
TEST(IntegrationLogProcess, DesktopCopiesInfoAndAboveToTheConsole) {
    for (bool desktop : {true, false}) {
        test::TempEnv env;
        auto err = env.root() / "stderr.txt";
        int status =
            test::run_log_child_to("ConsoleCopy", {{"LOG_DESKTOP", desktop ? "1" : "0"}}, err.string());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(err);
        std::string console((std::istreambuf_iterator<char>(in)), {});
        std::ifstream log(logs_dir() / "VelmoraConnector_rCURRENT.log");
        std::string file((std::istreambuf_iterator<char>(log)), {});
        for (const char* line : {"[LogTest] info line", "[LogTest] warn line"}) {
            EXPECT_NE(file.find(line), std::string::npos) << file;
            // The console must hold the line exactly when the flag is on, so one comparison covers
            // both passes.
            EXPECT_EQ(console.find(line) != std::string::npos, desktop) << desktop << "\n" << console;
        }
        if (desktop) {
            // The same formatted line as in the file.
            auto at = console.find("[LogTest] info line");
            ASSERT_NE(at, std::string::npos);
            // If the match is on the first line, rfind returns npos and adding 1 wraps to 0, the
            // start of the text.
            std::string line = console.substr(console.rfind('\n', at) + 1);
            // The newline is kept, so the search in the file below matches up to the line's end.
            line = line.substr(0, line.find('\n') + 1);
            EXPECT_TRUE(line.starts_with("[gui:")) << line;
            EXPECT_NE(file.find(line), std::string::npos) << line;
        }
        EXPECT_EQ(console.find("[LogTest] debug line"), std::string::npos);
        EXPECT_EQ(file.find("[LogTest] debug line"), std::string::npos);
    }
}

TEST(IntegrationLogProcess, ConsoleFallbackWhenTheFileLoggerCannotStart) {
    test::TempEnv env;
    fs::create_directories(env.root() / "data");
    auto err = env.root() / "stderr.txt";
    int status = test::run_log_child_to("FallbackWhenFolderUnusable", {}, err.string());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(err);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The reason between the parentheses comes from the system and can vary, so only the text on
    // either side is compared.
    EXPECT_NE(text.find("[logging] rotating file logger init failed ("), std::string::npos) << text;
    EXPECT_NE(text.find("), falling back to console logger\n"), std::string::npos) << text;
    auto line = text.find("[LogTest] after fallback");
    ASSERT_NE(line, std::string::npos) << text;
    // The fallback logger still writes the role tag at the start of the line.
    EXPECT_EQ(text.compare(text.rfind('\n', line) + 1, 5, "[gui:"), 0) << text;
    EXPECT_EQ(text.find("debug stays out"), std::string::npos);
}

}  // namespace
}  // namespace velmora::core
