/*
 * Checks how engine events turn into log lines, diagnostic events and boot timing records. Two
 * tables test the text rules by themselves: which messages are worth forwarding and which failure
 * class a text belongs to. The fixture tests then emit real events and read back what was written
 * after a mark in the text log, and some also read the diagnostic file. Log and boot timing are
 * shared by the whole process, so the mark and the resets in SetUp keep one test's output out of
 * the next.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/boot_timing.hpp"
#include "core/diagnostic_log.hpp"
#include "core/engine_event.hpp"
#include "core/tracing_bridge.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
std::filesystem::path in_process_log();
std::uintmax_t log_mark();
std::string log_text_since(std::uintmax_t mark);
std::vector<std::string> log_messages_since(std::uintmax_t mark);
}  // namespace velmora::test

namespace velmora::core {
namespace {

// Reads one JSON value per line. If the file doesn't exist the loop never runs and the result is
// empty, which is what a test expecting no events relies on.
std::vector<Json> diag_events() {
    std::ifstream in(diagnostic_log_path());
    std::vector<Json> out;
    for (std::string l; std::getline(in, l);) out.push_back(*parse_json(l));
    return out;
}

TEST(LogBridge, CurationTable) {
    // Matching is case-sensitive, so "Walk:" fails where "walk:" passes.
    const std::pair<std::string_view, bool> cases[] = {
        {"walk: entering dir /a", false},
        {"walk: heartbeat files=10", true},
        {"Walk: heartbeat files=10", false},
        {"walk: indexing audio file x [migration] phase", true},  // migration rule comes first
        {"x walk: begin", false},                                 // milestones must begin the text
        {"reconcile: committed rows=3", true},
        {"claimed job 42", true},
        {"applied database migration 7", true},
        {"per-file tag read", false},
    };
    for (const auto& [text, curated] : cases) EXPECT_EQ(is_curated_engine_message(text), curated) << text;
}

TEST(LogBridge, FailureClassTable) {
    // The first matching row wins and case is ignored: "STALLED" and "Permission Denied" still
    // match. "database disk image is malformed" is therefore classed as disk, not integrity.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"database is locked", "lock"},
        {"timeout while waiting for lock", "lock"},  // lock row before timeout row
        {"disk full", "disk"},
        {"no such column: x", "schema"},
        {"Migration failed", "schema"},
        {"write STALLED", "io_timeout"},
        {"Permission Denied", "permission"},
        {"database disk image is malformed", "disk"},
        {"file is corrupt", "integrity"},
        {"nothing to see", std::nullopt},
    };
    for (const auto& [text, cls] : cases) EXPECT_EQ(classify_engine_failure(text), cls) << text;
}

class LogBridgeEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)test::in_process_log();  // installs the subscriber
        reset_diagnostic_log_writer();
        test_hooks::reset_boot_timing();
        // Taken after the resets, so messages() starts with the test's own first event.
        mark_ = test::log_mark();
    }
    void TearDown() override { reset_diagnostic_log_writer(); }
    std::vector<std::string> messages() const { return test::log_messages_since(mark_); }
    test::TempEnv env_;
    std::uintmax_t mark_ = 0;
};

// Four of the eight events pass. An info event needs both an engine target and a curated text, and
// the debug event is dropped although its text is curated. Warnings and errors pass without
// curation, and a known failure class is added to the prefix, as in [engine:lock].
TEST_F(LogBridgeEvents, ForwardsByLevelAndCuration) {
    VEVENT_INFO("velmora_local::scan", "walk: entering dir", {{"path", "/x"}});
    VEVENT_DEBUG("velmora_local::scan", "walk: heartbeat");
    // Fields follow the message in the order given, and a home path is cut to its last part, so
    // /home/anna/Music is logged as ~Music.
    VEVENT_INFO("velmora_local::scan", "walk: heartbeat", {{"files", "12"}, {"dir", "/home/anna/Music"}});
    VEVENT_WARN("velmora_local::db", "database is locked", {{"op", "insert"}});
    VEVENT_WARN("velmora_local::db", "odd value");
    VEVENT_ERROR("velmora_local::db", "open failed");
    VEVENT_INFO("other_crate::x", "walk: heartbeat");
    VEVENT_INFO("v", "walk: heartbeat");
    EXPECT_EQ(messages(), (std::vector<std::string>{"[engine] walk: heartbeat files=12 dir=~Music",
                                                    "[engine:lock] database is locked op=insert",
                                                    "[engine] odd value", "[engine] open failed"}));
    auto events = diag_events();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) {
        // The diagnostic event has level "info" even for the warnings and the error; only the text
        // line keeps the real level.
        EXPECT_EQ(e["level"], "info");
        EXPECT_EQ(e["cat"], "library");
    }
    EXPECT_EQ(events[1]["msg"], "database is locked op=insert");
    // Whole-object equality: data holds the target and nothing else, so the failure class shows
    // only in the text line.
    EXPECT_EQ(events[1]["data"], (Json{{"engine_target", "velmora_local::db"}}));
}

TEST_F(LogBridgeEvents, LevelsInTheTextLine) {
    auto mark = test::log_mark();
    VEVENT_ERROR("velmora_local::db", "open failed");
    auto text = test::log_text_since(mark);
    // The source position is part of the expected text, so it has to be updated here when the
    // logged position changes.
    EXPECT_NE(text.find("] ERROR [velmora_connector_core::tracing_bridge] src/core/tracing_bridge.cpp:237: "
                        "[engine] open failed\n"),
              std::string::npos)
        << text;
}

TEST_F(LogBridgeEvents, TagReaderWarningsOnly) {
    emit_engine_event("taglib::mpeg", LogLevel::Info, "frame ok");
    emit_engine_event("taglib::mpeg", LogLevel::Warn, "bad frame", {{"file", "/home/bob/a.mp3"}});
    // The tag reader has its own prefix, and its info event is dropped. The warning goes to the
    // text log alone, with no diagnostic event.
    EXPECT_EQ(messages(), (std::vector<std::string>{"[taglib] bad frame file=~a.mp3"}));
    EXPECT_TRUE(diag_events().empty());
}

TEST_F(LogBridgeEvents, BootE4EventsBecomeTimingRecords) {
    VEVENT_INFO("velmora_local::boot_e4", "timing",
                {{"phase", "open_db"}, {"duration_ms", "99999999999"}, {"detail", "wal"}});
    // Without a phase the record says "engine", and a duration that isn't a number counts as 0.
    VEVENT_INFO("velmora_local::boot_e4", "timing", {{"duration_ms", "abc"}});
    VEVENT_INFO("velmora_local::boot_e4", "timing", {{"duration_ms", "+0"}});
    VEVENT_INFO("velmora_local::scan", "[migration] phase", {{"version", "7"}, {"phase", "copy"}});
    VEVENT_INFO("velmora_local::scan", "[migration] run started");
    auto msgs = messages();
    // The three boot_e4 events give one line each. The two migration events give two each, first a
    // timing record and then the forwarded engine line, so 3 + 4 = 7.
    ASSERT_EQ(msgs.size(), 7u);
    // Larger duration than the time since boot: the start is 0, the end the duration.
    EXPECT_EQ(msgs[0], "[boot_e4] phase=open_db ms=99999999999 duration_ms=99999999999 detail=wal");
    EXPECT_TRUE(msgs[1].starts_with("[boot_e4] phase=engine ms=")) << msgs[1];
    EXPECT_TRUE(msgs[1].ends_with(" duration_ms=0")) << msgs[1];
    // In the timing record the event's own phase field appears as step, since phase there names
    // the record itself.
    EXPECT_TRUE(msgs[3].ends_with(" detail=version=7 step=copy")) << msgs[3];
    EXPECT_EQ(msgs[4], "[engine] [migration] phase version=7 phase=copy");
    EXPECT_TRUE(msgs[5].starts_with("[boot_e4] phase=migration_resume ms=")) << msgs[5];
    // The event carries no attempt field, so it is written as 0.
    EXPECT_TRUE(msgs[5].ends_with(" detail=action=run_started attempt=0")) << msgs[5];
}

TEST(LogBridge, ContextObject) {
    test::TempEnv env;
    std::filesystem::create_directories(env.root() / "data" / "Velmora");
    // The spaces and the newline around the id must be trimmed when it is read; the comparison
    // below expects the bare id.
    std::ofstream(env.root() / "data" / "Velmora" / "machine_id") << "  host-1234abcd\n";
    auto ctx = diagnostic_context_json();
    EXPECT_EQ(ctx, (Json{{"machine_id", "host-1234abcd"}, {"session", ::getpid()}}));
}

}  // namespace
}  // namespace velmora::core
