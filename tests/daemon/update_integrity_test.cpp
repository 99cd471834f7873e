#include "daemon/update_integrity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/event_sink.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_staging.hpp"
#include "daemon/service_watch.hpp"
#include "stand_in.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::daemon {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::run_on;

// Events can arrive from the runtime's threads, so the list is guarded by m. emit_to calls emit
// without taking m itself, because one thread must not lock a std::mutex twice.
struct Page final : core::EventSink {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> events;  // name, compact payload
    void emit(std::string_view e, const core::Json& p) override {
        std::lock_guard lk(m);
        events.emplace_back(std::string(e), p.dump());
    }
    void emit_to(std::string_view, std::string_view e, const core::Json& p) override { emit(e, p); }
    void emit_ordered(std::string_view e, const core::OrderedJson& p) override {
        std::lock_guard lk(m);
        events.emplace_back(std::string(e), p.dump());
    }
};

// Declaration order is construction order. notified stands before integrity because the notify
// lambda writes to it, and env comes first because the folders, the program and the boot id file
// live under its root.
struct Rig {
    velmora::test::TempEnv env;
    core::Runtime rt{"integrity-test", 2, 2};
    ServiceWatch watch;
    ServiceControl control;
    InstanceLiveness live{rt, watch, "gui", 1};
    ServiceStaging staging;
    std::vector<std::string> notified;
    UpdateIntegrity integrity;
    Page page;
    Rig()
        : control(rt, watch,
                  {.program_exe = test::ship_program(env.root(), test::stand_in_a()),
                   .timings = test::quick_timings()}),
          staging(rt, watch, control, live, {.resource_dir = resources()}),
          integrity(rt, watch, control, staging,
                    {.boot_id_file = env.root() / "boot_id",
                     .notify = [this](std::string_view body) { notified.emplace_back(body); },
                     .timings = {.cap = 45s,
                                 .verify_window = 300ms,
                                 .verify_poll = 50ms,
                                 .graceful_relaunch_pause = 200ms,
                                 .connect_spacing = 30s,
                                 .new_lockfile_wait = 10s}}) {
        fs::create_directories(env.support());
        boot("boot-1");
    }
    ~Rig() { test::end_stand_ins(watch, env.root()); }
    // Runs while staging is being constructed, so it may use env but no member declared after
    // staging. Without an overwrite option copy_file fails if the target exists, so this works
    // once per root.
    fs::path resources() {
        fs::create_directories(env.root() / "res" / "binaries");
        fs::copy_file(test::stand_in_b(), env.root() / "res" / "binaries" / "velmora-service-x86_64");
        return env.root() / "res";
    }
    // Replaces the file's content, which plays the part of a reboot. The newline is dropped on
    // reading: the state test finds plain boot-1 as the recorded id.
    void boot(const std::string& id) { std::ofstream(env.root() / "boot_id") << id << "\n"; }
};

TEST(UpdateIntegrity, VersionsCompareAfterTrimAndOneLeadingV) {
    // Outer spaces and a single v of either case are ignored, and the rest must match in full:
    // vv11.0.280 still has a v left and differs from 11.0.280, and 11.0.28 is no match for
    // 11.0.280.
    for (auto [a, b, eq] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"v11.0.280", "11.0.280", true},
                                                                 {" 11.0.280 ", "V11.0.280", true},
                                                                 {"11.0.28", "11.0.280", false},
                                                                 {"vv11.0.280", "11.0.280", false}})
        EXPECT_EQ(UpdateIntegrity::versions_equal(a, b), eq) << a << " / " << b;
}

TEST(UpdateIntegrity, StateFileReadsStrictlyAndCountsRestartsByBootId) {
    Rig r;
    auto put = [](const std::string& text) {
        std::ofstream(core::support_dir() / "update_integrity_state.json") << text;
    };
    struct Case {
        std::string text;
        std::optional<std::int64_t> first;
        std::uint32_t restarts;
    };
    // A missing first-seen time and an unknown key such as x are accepted. A repeated key or text
    // after the closing brace discards the whole record, so the 2 restarts in those two cases read
    // as 0 and the first-seen 5 as absent.
    for (
        const auto& c : std::vector<Case>{
            {"{}", std::nullopt, 0},
            {R"({"restarts_since_mismatch":2,"last_observed_boot_id":"b"})", std::nullopt, 2},
            {R"({"mismatch_first_seen_ms":5,"restarts_since_mismatch":2,"last_observed_boot_id":"b","x":[1]})",
             5, 2},
            {R"({"mismatch_first_seen_ms":5,"restarts_since_mismatch":2,"restarts_since_mismatch":3,"last_observed_boot_id":"b"})",
             std::nullopt, 0},
            {R"({"mismatch_first_seen_ms":5,"restarts_since_mismatch":2,"last_observed_boot_id":"b"} x)",
             std::nullopt, 0}}) {
        put(c.text);
        auto s = UpdateIntegrity::load_mismatch_state();
        EXPECT_EQ(s.mismatch_first_seen_ms, c.first) << c.text;
        EXPECT_EQ(s.restarts_since_mismatch, c.restarts) << c.text;
    }

    MismatchPersistState s;
    // The first observation sets the time and the boot id but counts no restart, since there is no
    // earlier id to differ from.
    r.integrity.record_mismatch_observation(s);
    ASSERT_TRUE(s.mismatch_first_seen_ms);
    EXPECT_EQ(s.restarts_since_mismatch, 0u);
    EXPECT_EQ(s.last_observed_boot_id, "boot-1");
    r.integrity.record_mismatch_observation(s);
    EXPECT_EQ(s.restarts_since_mismatch, 0u);  // same boot: however much the clock moved
    r.boot("boot-2");
    r.integrity.record_mismatch_observation(s);
    EXPECT_EQ(s.restarts_since_mismatch, 1u);
    // At the top of the 32-bit range a further boot leaves the count as it is. Wrapping would turn
    // it into 0, the value of a mismatch that has seen no restart.
    s.restarts_since_mismatch = UINT32_MAX;
    r.boot("boot-3");
    r.integrity.record_mismatch_observation(s);
    EXPECT_EQ(s.restarts_since_mismatch, UINT32_MAX);
    // The file is the record, pretty-printed in declared order.
    auto loaded = UpdateIntegrity::load_mismatch_state();
    // This id was read back from the file, so recording an observation also writes it to disk and
    // does not just change s.
    EXPECT_EQ(loaded.last_observed_boot_id, "boot-3");
    std::ifstream in(core::support_dir() / "update_integrity_state.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(text.starts_with("{\n  \"mismatch_first_seen_ms\": ")) << text;
    EXPECT_FALSE(text.ends_with("\n"));

    // The empty state asks for a restart. With a first-seen time and one restart counted, the
    // mismatch has outlived a restart, and the message turns to a manual repair.
    EXPECT_EQ(r.integrity.update_incomplete_message({}),
              "Update incomplete — quit and restart Velmora to finish installing the update.");
    EXPECT_EQ(r.integrity.update_incomplete_message({5, 1, "b"}),
              "Velmora's background service couldn't update automatically. Music may misbehave until it's "
              "fixed — download the Velmora package from velmora.example and install it with administrator "
              "rights (sudo) to repair in one step.");
}

TEST(IntegrationUpdateIntegrity, AnOldServiceClimbsToTheFreshCopyAndASecondLadderRaisesTheNotice) {
    Rig r;
    r.integrity.set_app_handle(&r.page);
    ASSERT_TRUE(run_on(r.rt, r.control.install_background_service()));  // version A running
    ASSERT_TRUE(run_on(r.rt, r.integrity.service_version_mismatch()));

    run_on(r.rt, r.integrity.heal_update_integrity("startup"));
    EXPECT_EQ(r.integrity.last_heal_outcome().heal_rung_used, 4);
    EXPECT_FALSE(r.integrity.last_heal_outcome().banner_shown);
    EXPECT_FALSE(run_on(r.rt, r.integrity.service_version_mismatch()));
    EXPECT_FALSE(fs::exists(core::support_dir() / "update_integrity_state.json"));
    std::string log = velmora::test::captured_text_log();
    // Rung 1 logs twice: executed for the step itself, then verify_timeout once the 300 ms window
    // has passed without the expected version. An executed line therefore does not mean healed.
    for (const char* line :
         {"heal_rung rung=1 name=restart_stop_start resident_before=11.0.279 outcome=executed",
          "heal_rung rung=1 name=restart_stop_start resident_before=11.0.279 outcome=verify_timeout",
          "heal_rung rung=2 name=graceful_stop resident_before=11.0.279 outcome=executed",
          "heal_rung rung=3 name=force_kill_lockfile_clean resident_before=11.0.279 outcome=executed",
          "heal_rung rung=4 name=binary_refresh_copy resident_before=11.0.279 outcome=copy_executed",
          "heal_rung rung=4 name=binary_refresh_copy resident_before=11.0.279 outcome=healed",
          "[UpdateIntegrity] healed at rung 4 (startup)"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_FALSE(r.watch.handoff_latch().active());

    // The old copy comes back: the refresh is spent for this process, so the
    // ladder ends with the notice.
    ASSERT_TRUE(run_on(r.rt, r.control.force_stop_daemon()));
    // The service had to be stopped first: Linux refuses to open a running executable for writing.
    fs::copy_file(test::stand_in_a(), installed_service_binary_path(), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(run_on(r.rt, r.control.start_daemon()));
    run_on(r.rt, r.integrity.heal_update_integrity("ipc_connect"));
    EXPECT_EQ(r.integrity.last_heal_outcome().heal_rung_used, 5);
    EXPECT_TRUE(r.integrity.last_heal_outcome().banner_shown);
    log = velmora::test::captured_text_log();
    EXPECT_NE(log.find("outcome=skipped error=already_attempted_this_process"), std::string::npos);
    // The list spans both climbs, so a single entry means the healed climb sent no notice.
    ASSERT_EQ(r.notified.size(), 1u);
    EXPECT_EQ(r.notified[0], "Update incomplete — quit and restart Velmora to finish installing the update.");
    std::lock_guard lk(r.page.m);
    ASSERT_EQ(r.page.events.size(), 1u);
    EXPECT_EQ(r.page.events[0].first, "velmora://update-incomplete");
    EXPECT_EQ(
        r.page.events[0].second,
        R"({"detail":"service still mismatched after heal ladder (ipc_connect): gui=11.0.280 running=11.0.279",)"
        R"("message":"Update incomplete — quit and restart Velmora to finish installing the update."})");
    // An unhealed mismatch keeps its record, unlike the healed climb above, so later boots can be
    // counted against it.
    EXPECT_TRUE(fs::exists(core::support_dir() / "update_integrity_state.json"));
}

TEST(IntegrationUpdateIntegrity, OneClimbAtATimeAndTheVerifySwitch) {
    Rig r;
    ASSERT_TRUE(run_on(r.rt, r.control.install_background_service()));
    boost::asio::co_spawn(r.rt.io(), r.integrity.heal_update_integrity("startup"), boost::asio::detached);
    // The climb above was started without waiting, and this log line proves it has begun. Without
    // the wait the second call could get in first and climb itself.
    ASSERT_TRUE(velmora::test::eventually([] {
        return velmora::test::captured_text_log().find("startup: gui=11.0.280 service=11.0.279") !=
               std::string::npos;
    }));
    run_on(r.rt, r.integrity.heal_update_integrity("ipc_connect"));
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[UpdateIntegrity] heal (ipc_connect) skipped — a heal ladder is already running"),
              std::string::npos);
    // The detached climb still uses r, so it must end before r goes away. It must also be over
    // before the next call, which could otherwise be turned away as a second climb.
    ASSERT_TRUE(
        velmora::test::eventually([&] { return r.integrity.last_heal_outcome().heal_rung_used == 5; }));

    // The switch takes effect at the call, long after integrity was constructed. It belongs to the
    // whole process, so it is removed right afterwards to keep it from later tests.
    setenv("VELMORA_IPC_VERIFY", "1", 1);
    run_on(r.rt, r.integrity.heal_update_integrity("ipc_connect"));
    unsetenv("VELMORA_IPC_VERIFY");
    EXPECT_NE(velmora::test::captured_text_log().find(
                  "[UpdateIntegrity] skipping service heal (ipc_connect) — VELMORA_IPC_VERIFY=1"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora::daemon
