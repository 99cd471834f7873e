/*
 * Exercises reading and atomically replacing JSON state files, each test in a TempEnv of its own.
 * A test usually plants a file with put, calls the reader or writer, then checks the exact bytes,
 * the folder's entry count or the ".bak" copy, so leftovers show up as well as wrong content. The
 * later tests fork children: one is killed before its rename to leave a real orphan, and one exits
 * at once to supply the process id of a process that is gone. The sweep is then judged by the
 * process ids inside file names.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/state_file.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;

using velmora::test::read_text;

// Bypasses the writer under test, so broken content can be planted. The stream closes on return,
// so the bytes are in the file before the next call looks at it. The parent folder must already
// exist, as nothing here creates it.
void put(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Keeps the permission bits only: a regular file's st_mode of 0100600 comes out as 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // An ASSERT macro needs a void function, hence EXPECT; after a failed stat the zeroed struct
    // yields mode 0.
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

std::size_t entries(const fs::path& dir) {
    // Counts direct children, dot-named ones included, so a hidden temporary adds one.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(StateFile, RoundTripKeepsDeclaredOrderAndIndents) {
    test::TempEnv env;
    // Nothing here creates "nested", so the write has to.
    auto target = env.support() / "nested" / "state.json";
    OrderedJson v;
    v["zeta"] = "z";
    v["rate"] = 44100.0;
    ASSERT_TRUE(write_json_file(target, v));
    // Insertion order is pinned by putting zeta before rate, which sorting would swap. 44100.0
    // must keep its ".0", and no newline follows the closing brace.
    EXPECT_EQ(read_text(target), "{\n  \"zeta\": \"z\",\n  \"rate\": 44100.0\n}");
    auto back = read_json_file(target);
    ASSERT_TRUE(back);
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // there was a value.
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((**back)["rate"], 44100.0);
    EXPECT_EQ(entries(target.parent_path()), 1u);  // no temporary left behind
}

TEST(StateFile, MissingFileReadsAsNothing) {
    test::TempEnv env;
    auto r = read_json_file(env.support() / "absent.json");
    // An absent file is a success with an empty inner value, so callers can tell it from a read
    // error.
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    auto t = read_file_text(env.support() / "absent.json");
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->has_value());
}

TEST(StateFile, RefusesEmptyAndInvalidPayloadsAndKeepsTheOldFile) {
    test::TempEnv env;
    auto target = env.support() / "s.json";
    put(target, R"({"old":true})");
    struct Case {
        std::string payload;
        const char* error;
    };
    // The second payload stops after the colon and the third closes an array with a brace; both
    // give the same message.
    const Case cases[] = {
        {"", "state file payload is empty"},
        {"{\"a\":", "state file payload is not valid JSON"},
        {"{\"a\":[1,}", "state file payload is not valid JSON"},
    };
    for (const auto& c : cases) {
        auto st = write_file_atomic(target, c.payload);
        ASSERT_FALSE(st) << c.payload;
        EXPECT_EQ(st.error().message, c.error);
        // Checked after each refusal, so a single payload that damaged the target would be named
        // by its own case.
        EXPECT_EQ(read_text(target), R"({"old":true})");
    }
    // One entry means the refusals left neither a temporary nor a ".bak" beside the target.
    EXPECT_EQ(entries(env.support()), 1u);
    // "{}" is a valid payload.
    EXPECT_TRUE(write_file_atomic(target, "{}"));
    EXPECT_EQ(read_text(target), "{}");
    // Raw files may opt out of both checks.
    EXPECT_TRUE(write_file_atomic(target, "", {.refuse_empty = false, .validate_json = false}));
    EXPECT_EQ(read_text(target), "");
}

TEST(StateFile, UnreadableTargetIsKeptAsideBeforeTheFirstOverwrite) {
    test::TempEnv env;
    auto target = env.support() / "auth.json";
    put(target, "not json at all");
    ASSERT_TRUE(write_file_atomic(target, R"({"new":1})"));
    EXPECT_EQ(read_text(target), R"({"new":1})");
    // The suffix goes after the full name, giving auth.json.bak and not auth.bak.
    EXPECT_EQ(read_text(env.support() / "auth.json.bak"), "not json at all");
    // A valid target is simply replaced; the .bak stays as it was.
    ASSERT_TRUE(write_file_atomic(target, R"({"newer":2})"));
    EXPECT_EQ(read_text(env.support() / "auth.json.bak"), "not json at all");
}

TEST(StateFile, ReadingAnInvalidFileMovesItAside) {
    test::TempEnv env;
    auto target = env.support() / "h.json";
    put(target, "{broken");
    // An earlier ".bak" is planted to show that moving the bad file aside replaces it.
    put(env.support() / "h.json.bak", "older bad copy");
    auto r = read_json_file(target);
    ASSERT_TRUE(r);
    // Invalid content reads like a missing file: success without a value.
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_text(env.support() / "h.json.bak"), "{broken");
}

// A repeated member is the record reader's business (refused only where it
// is a declared field); the file itself is readable and stays in place.
TEST(StateFile, RepeatedMemberInAnIgnoredPartIsReadNotMovedAside) {
    test::TempEnv env;
    auto target = env.support() / "h.json";
    const std::string text = R"({"phase":"drain","extra":{"k":1,"k":2}})";
    put(target, text);
    auto r = read_json_file(target);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((**r)["phase"], "drain");
    EXPECT_EQ(read_text(target), text);
    EXPECT_FALSE(fs::exists(env.support() / "h.json.bak"));
    // The writer must also accept the repeated "k" as readable, or this overwrite would leave a
    // ".bak".
    ASSERT_TRUE(write_file_atomic(target, R"({"phase":"done"})"));
    EXPECT_FALSE(fs::exists(env.support() / "h.json.bak"));
}

TEST(StateFile, PrivateFilesAre0600InA0700Folder) {
    test::TempEnv env;
    auto target = env.support() / "tokens" / "auth.json";
    ASSERT_TRUE(write_file_atomic(target, R"({"refresh_token":"x"})", {.private_file = true}));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(target.parent_path()), 0700u);
    // A rewrite of a private file stays private whatever the umask.
    mode_t old = ::umask(0);
    // The result is held until the umask is restored: a failing ASSERT returns from the test at
    // once and would leave umask 0 in force for later tests.
    auto st = write_file_atomic(target, R"({"refresh_token":"y"})", {.private_file = true});
    ::umask(old);
    ASSERT_TRUE(st);
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST(StateFile, OsErrorsCarryTheSystemText) {
    test::TempEnv env;
    auto blocker = env.support() / "file";
    // A regular file used as a parent folder makes the system call fail even for root, which a
    // permission bit would not.
    put(blocker, "x");
    auto st = write_file_atomic(blocker / "child.json", "{}");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("(os error"), std::string::npos) << st.error().message;
}

// SIGKILL cannot be caught, so no destructor or cleanup runs and the temporary stays behind. The
// unused path only fits the hook's signature.
void kill_self(const fs::path&) {
    ::raise(SIGKILL);
}

TEST(StateFile, ProcessKilledBeforeTheRenameLeavesTheOldFileIntact) {
    test::TempEnv env;
    auto target = env.support() / "profiles.json";
    put(target, R"({"generation":1})");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child's own copy of memory, so the parent's later write runs without the
        // hook.
        set_state_file_hook_before_rename(&kill_self);
        (void)write_file_atomic(target, R"({"generation":2})");
        ::_exit(0);  // not reached: the hook kills the child
    }
    int status = 0;
    // Also reaps the child. Until then its process id would still exist and the sweep below could
    // not count it as gone.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that got past the write would exit normally and fail here, so this proves the hook
    // ran.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(read_text(target), R"({"generation":1})");
    auto r = read_json_file(target);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((**r)["generation"], 1);
    // The next write succeeds despite the orphaned temporary, which the
    // start's sweep then removes: its process is gone.
    ASSERT_TRUE(write_file_atomic(target, R"({"generation":3})"));
    EXPECT_EQ(read_text(target), R"({"generation":3})");
    // The target and the orphan; the sweep then takes one and leaves one.
    EXPECT_EQ(entries(env.support()), 2u);
    EXPECT_EQ(remove_stale_temp_files(env.support()), 1u);
    EXPECT_EQ(entries(env.support()), 1u);
}

// Gives the id of a process that has both ended and been reaped.
pid_t gone_pid() {
    const pid_t pid = ::fork();
    // Skips exit handlers and stream flushing, which belong to the parent's test run.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(StateFile, TheSweepRemovesTemporariesOfGoneProcessesOnly) {
    test::TempEnv env;
    const auto dir = env.support();
    fs::create_directories(dir);
    // The parent serves as a running process other than this one, whose own id is tried
    // separately.
    const std::string gone = std::to_string(gone_pid()), live = std::to_string(::getppid());
    const std::string uuid = "5f980ee6-d854-4c20-a937-b02b367b5a91";
    // The flag says whether the file survives. Removable names are either dotted with a process id
    // and a number, or undotted with an id alone or an id and a UUID. Mixed forms stay, such as an
    // undotted name ending in ".0" or a dotted one without a number.
    const std::pair<std::string, bool> cases[] = {
        {".catalog_boot_snapshot.json.tmp." + gone + ".0", false},
        {".library_sources.json.tmp." + gone + ".17", false},
        {".library_sources.json.tmp." + live + ".3", true},  // its writer may still be at work
        {".x.tmp." + std::to_string(::getpid()) + ".0", true},
        // As the writers before the atomic one named them.
        {"catalog_boot_snapshot.json.tmp." + gone, false},
        {"library_sources.json.tmp." + gone + "." + uuid, false},
        {"wipe-pending.json.tmp." + live + "." + uuid, true},
        // Not a temporary name of a state writer.
        {"library_sources.json.tmp." + gone + ".0", true},
        {".x.tmp." + gone, true},
        {".x.tmp.a" + gone + ".0", true},
        {"velmora-local.rebuild.tmp.sqlite", true},
        {"library_sources.json", true},
    };
    // Every file has the same content, so only its name can decide its fate.
    for (const auto& [name, kept] : cases) put(dir / name, "{}");
    EXPECT_EQ(remove_stale_temp_files(dir), 4u);
    // The count of four matches the false flags, but only this loop shows that the right four
    // went.
    for (const auto& [name, kept] : cases) EXPECT_EQ(fs::exists(dir / name), kept) << name;
    EXPECT_EQ(remove_stale_temp_files(dir / "missing"), 0u);
}

}  // namespace
}  // namespace velmora::core
