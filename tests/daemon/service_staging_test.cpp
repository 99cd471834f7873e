#include "daemon/service_staging.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_watch.hpp"
#include "platform/process/proc.hpp"
#include "stand_in.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::daemon {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::run_on;

// Records events in arrival order. emit_to drops its target and goes through emit, so both kinds
// end up in one list. There is no lock, so events must be read after run_on has returned.
struct Page final : core::EventSink {
    std::vector<std::pair<std::string, core::Json>> events;
    void emit(std::string_view e, const core::Json& p) override { events.emplace_back(std::string(e), p); }
    void emit_to(std::string_view, std::string_view e, const core::Json& p) override { emit(e, p); }
};

// A program folder shipping `service` as binaries/velmora-service-x86_64.
fs::path resources_with(const fs::path& dir, const fs::path& service) {
    fs::create_directories(dir / "binaries");
    fs::copy_file(service, dir / "binaries" / "velmora-service-x86_64", fs::copy_options::overwrite_existing);
    return dir;
}

// Members are constructed in declaration order and later ones are built from earlier ones: control
// needs rt, watch and the folder from env, and staging needs control and live. Moving a member up
// would pass on something not yet constructed.
struct Rig {
    velmora::test::TempEnv env;
    core::Runtime rt{"staging-test", 2, 2};
    ServiceWatch watch;
    ServiceControl control;
    // A port nothing of this test listens on: the canonical port may belong to another test.
    InstanceLiveness live{rt, watch, "gui", 1};
    ServiceStaging staging;
    explicit Rig(const fs::path& shipped)
        : control(rt, watch,
                  {.program_exe = test::ship_program(env.root(), test::stand_in_a()),
                   .timings = test::quick_timings()}),
          staging(rt, watch, control, live, {.resource_dir = resources_with(env.root() / "res", shipped)}) {
        fs::create_directories(env.support());
    }
    // The body runs before the members are destroyed, so watch and the temporary folder still
    // exist while processes started from that folder are ended.
    ~Rig() { test::end_stand_ins(watch, env.root()); }
};

TEST(IntegrationServiceStaging, ReplacesTheOldServiceUnderTheHandoffRecord) {
    Rig r(test::stand_in_b());
    // Version A installed and running.
    ASSERT_TRUE(run_on(r.rt, r.control.install_background_service()));
    auto old_pid = r.watch.read_service_lock_pid();
    ASSERT_TRUE(old_pid);
    EXPECT_EQ(run_on(r.rt, r.staging.installed_service_version()), "11.0.279");

    ASSERT_TRUE(run_on(r.rt, r.staging.stage_service()));
    EXPECT_FALSE(r.watch.is_pid_alive(*old_pid));
    EXPECT_EQ(run_on(r.rt, r.staging.installed_service_version()), r.staging.build_version());
    auto new_pid = r.watch.read_service_lock_pid();
    ASSERT_TRUE(new_pid);
    EXPECT_NE(*new_pid, *old_pid);
    EXPECT_TRUE(r.watch.is_service_pid(*new_pid));
    EXPECT_FALSE(fs::exists(instance_handoff_path()));
    EXPECT_EQ(r.live.current_handoff_phase(), std::nullopt);

    const std::string log = velmora::test::captured_text_log();
    auto at = [&](const std::string& s) { return log.find(s); };
    const auto drain = at("[InstanceGuard] handoff phase=drain reason=windows_daemon_replace");
    // The old pid is part of the searched text, so the stop of another process cannot match.
    const auto stop = at(fmt::format("[Daemon] graceful stop via SIGTERM pid={}", *old_pid));
    const auto handoff = at("[InstanceGuard] handoff phase=handoff —");
    const auto respawn = at("[InstanceGuard] handoff phase=respawn —");
    const auto ended = at("[InstanceGuard] handoff ended — guard resumed");
    ASSERT_NE(drain, std::string::npos);
    // A missing line gives npos, the largest value. If stop, handoff or respawn were missing, the
    // comparison with its successor below would fail, but a missing last line would pass as later
    // than respawn, so it needs this check.
    ASSERT_NE(ended, std::string::npos);
    EXPECT_LT(drain, stop);
    EXPECT_LT(stop, handoff);
    EXPECT_LT(handoff, respawn);
    EXPECT_LT(respawn, ended);

    // Current now: staging again stops nothing.
    ASSERT_TRUE(run_on(r.rt, r.staging.stage_service()));
    // An unchanged pid in the lock shows that the same process kept running.
    EXPECT_EQ(r.watch.read_service_lock_pid(), new_pid);
}

TEST(IntegrationServiceStaging, AShippedExecutableOfAnotherVersionStopsNothing) {
    Rig r(test::stand_in_a());
    ASSERT_TRUE(run_on(r.rt, r.control.install_background_service()));
    auto pid = r.watch.read_service_lock_pid();
    ASSERT_TRUE(pid);
    auto st = run_on(r.rt, r.staging.stage_service());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), fmt::format("bundled velmora-service answers v11.0.279, expected v{}",
                                             r.staging.build_version()));
    EXPECT_TRUE(r.watch.is_service_pid(*pid));
    EXPECT_FALSE(fs::exists(instance_handoff_path()));
}

TEST(IntegrationServiceStaging, NoShippedExecutableGivesTheRepairNotice) {
    Rig r(test::stand_in_b());
    // Rig has already copied the executable, so removing the folder leaves staging with a
    // resource_dir that holds no service. This test installs nothing either, hence the disk
    // version 0.0.0 below.
    fs::remove_all(r.env.root() / "res" / "binaries");
    Page page;
    auto out = run_on(r.rt, r.staging.run_service_setup(&page));
    EXPECT_EQ(out.outcome, "failed_disk_zero");
    EXPECT_EQ(out.disk_version, "0.0.0");
    EXPECT_FALSE(out.after_staging.running);
    ASSERT_EQ(page.events.size(), 1u);
    EXPECT_EQ(page.events[0].first, "boot-status");
    EXPECT_EQ(page.events[0].second.dump(),
              R"({"message":"Service install incomplete — Repair required","phase":"service_repair",)"
              R"("service_repair_required":true})");
    EXPECT_NE(velmora::test::captured_diagnostic_log().find("\"outcome\":\"failed_disk_zero\""),
              std::string::npos);
}

TEST(IntegrationServiceStaging, SetupStagesAndStartsTheService) {
    Rig r(test::stand_in_b());
    Page page;
    auto out = run_on(r.rt, r.staging.run_service_setup(&page));
    EXPECT_EQ(out.outcome, "ok");
    EXPECT_EQ(out.disk_version, r.staging.build_version());
    EXPECT_TRUE(out.after_staging.running);
    EXPECT_TRUE(page.events.empty());
}

}  // namespace
}  // namespace velmora::daemon
