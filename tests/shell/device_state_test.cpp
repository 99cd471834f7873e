#include "shell/device_state.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/state_file.hpp"
#include "discovery/network_interfaces.hpp"
#include "shell/app_state.hpp"
#include "shell/app_state_lock.hpp"
#include "support/captured_log.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::shell {
namespace {
namespace fs = std::filesystem;

using velmora::test::read_text;

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

const std::string kBareUri = "\"BareUriProxied\"";

TEST(DeviceState, FilesRoundTripUnderTemporaryHome) {
    test::TempEnv env;
    DeviceSettingsMap settings{{"uuid:a", {250, false, kBareUri}}, {"uuid:b", {0, true, std::nullopt}}};
    DeviceNamesMap names{{"uuid:a", "Kitchen"}, {"uuid:b", "Büro ☕"}};
    DeviceSyncProfiles profiles;
    profiles.profiles["uuid:a"] = {"Kitchen", -42, 3, "2024-02-29T23:59:59Z", "", "udn-x", std::nullopt, 17};
    ASSERT_TRUE(save_device_settings(settings));
    ASSERT_TRUE(save_device_names(names));
    ASSERT_TRUE(save_pinned_ips({"192.0.2.10", "192.0.2.11"}));
    ASSERT_TRUE(save_device_sync_profiles(profiles));

    const fs::path dir = env.home() / ".velmora";
    EXPECT_EQ(state_dir(), dir);
    EXPECT_EQ(load_device_settings(), settings);
    EXPECT_EQ(load_device_names(), names);
    EXPECT_EQ(load_pinned_ips(), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    auto loaded = load_device_sync_profiles();
    ASSERT_EQ(loaded.profiles.count("uuid:a"), 1u);
    const auto& p = loaded.profiles.at("uuid:a");
    EXPECT_EQ(p.offset_ms, -42);
    EXPECT_EQ(p.measurement_count, 3u);
    EXPECT_EQ(p.last_measured, "2024-02-29T23:59:59Z");
    EXPECT_FALSE(p.udn) << "udn is read but never written";

    // The strategy is stored as its JSON text, quotes included; members in
    // declared order, two-space indent, no trailing newline.
    const std::string text = read_text(dir / "device_settings.json");
    EXPECT_NE(text.find(R"("last_successful_strategy": "\"BareUriProxied\"")"), std::string::npos) << text;
    EXPECT_LT(text.find("resync_delay_ms"), text.find("gapless_enabled"));
    EXPECT_EQ(text.find("\"uuid:b\": {\n    \"resync_delay_ms\": 0,\n    \"gapless_enabled\": true\n  }"),
              text.find("\"uuid:b\""));
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(read_text(dir / "device_sync_profiles.json").find("udn"), std::string::npos);
}

TEST(DeviceState, OneBadEntryNeverEmptiesAFile) {
    test::TempEnv env;
    const fs::path dir = env.home() / ".velmora";
    write(dir / "device_settings.json", R"({
      "good": {"resync_delay_ms": 500},
      "empty": {},
      "bad": {"resync_delay_ms": "fast"},
      "neg": {"resync_delay_ms": -1},
      "name": "not a record"
    })");
    write(dir / "device_sync_profiles.json", R"({"profiles": {
      "ok": {"display_name": "A", "offset_ms": 5, "measurement_count": 1},
      "no_offset": {"display_name": "B", "measurement_count": 1}
    }})");
    auto s = load_device_settings();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s.at("good").resync_delay_ms, 500u);
    EXPECT_EQ(s.at("empty"), DeviceSettings{});
    auto p = load_device_sync_profiles();
    ASSERT_EQ(p.profiles.size(), 1u);
    EXPECT_EQ(p.profiles.at("ok").last_corrected, "");
}

// The entries a load skipped are gone from memory; the save that writes
// the file without them must not be the only copy there ever was.
TEST(DeviceState, AFileWithSkippedEntriesIsKeptAsideBeforeTheSaveDropsThem) {
    test::TempEnv env;
    const fs::path dir = env.home() / ".velmora";
    const std::string settings = R"({"good": {"resync_delay_ms": 500}, "bad": {"resync_delay_ms": "fast"}})";
    const std::string names = R"({"uuid:a": "Kitchen", "uuid:b": 7})";
    const std::string pinned = R"(["192.0.2.7", 8])";
    const std::string profiles = R"({"profiles": {"ok": {"display_name": "A", "offset_ms": 5,
      "measurement_count": 1}, "no_offset": {"display_name": "B", "measurement_count": 1}}})";
    write(dir / "device_settings.json", settings);
    write(dir / "device_names.json", names);
    write(dir / "pinned_device_ips.json", pinned);
    write(dir / "device_sync_profiles.json", profiles);
    auto s = load_device_settings();
    auto n = load_device_names();
    ASSERT_EQ(load_pinned_ips().size(), 1u);
    auto p = load_device_sync_profiles();
    ASSERT_TRUE(save_device_settings(s));
    ASSERT_TRUE(save_device_names(n));
    ASSERT_TRUE(save_pinned_ips({"192.0.2.7"}));
    ASSERT_TRUE(save_device_sync_profiles(p));
    EXPECT_EQ(read_text(dir / "device_settings.json.bak"), settings);
    EXPECT_EQ(read_text(dir / "device_names.json.bak"), names);
    EXPECT_EQ(read_text(dir / "pinned_device_ips.json.bak"), pinned);
    EXPECT_EQ(read_text(dir / "device_sync_profiles.json.bak"), profiles);
    // A clean file makes no copy and leaves the kept one alone.
    ASSERT_TRUE(save_device_settings({{"x", {100, true, std::nullopt}}}));
    EXPECT_EQ(load_device_settings().size(), 1u);
    EXPECT_EQ(read_text(dir / "device_settings.json.bak"), settings);
}

TEST(DeviceState, UnreadableFileIsKeptAsideBeforeOverwrite) {
    test::TempEnv env;
    const fs::path file = env.home() / ".velmora" / "device_settings.json";
    write(file, "{\"truncated\": {\"resync_del");
    EXPECT_TRUE(load_device_settings().empty());
    ASSERT_TRUE(save_device_settings({{"x", {100, true, std::nullopt}}}));
    EXPECT_EQ(read_text(fs::path(file.string() + ".bak")), "{\"truncated\": {\"resync_del");
    EXPECT_EQ(load_device_settings().at("x").resync_delay_ms, 100u);
}

TEST(DeviceState, KillBetweenWriteAndRenameLeavesThePreviousFile) {
    test::TempEnv env;
    ASSERT_TRUE(save_device_settings({{"old", {250, true, kBareUri}}}));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        core::set_state_file_hook_before_rename([](const fs::path&) { ::_exit(9); });
        (void)save_device_settings({{"new", {0, false, std::nullopt}}});
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9) << "the child must die inside the write";
    auto s = load_device_settings();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.at("old").last_successful_strategy, kBareUri);
}

TEST(DeviceState, AProfilesSaveSaysWhichStepFailed) {
    test::TempEnv env;
    const fs::path dir = env.home() / ".velmora";
    // A folder put where the file goes once the temporary file is written:
    // the rename over it fails.
    core::set_state_file_hook_before_rename(
        [](const fs::path& tmp) { write(tmp.parent_path() / "device_sync_profiles.json" / "keep", "x"); });
    auto renamed = save_device_sync_profiles({});
    core::set_state_file_hook_before_rename(nullptr);
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().text().starts_with("rename: cannot replace")) << renamed.error().text();
    // No folder to write the temporary file in.
    fs::remove_all(dir);
    write(dir, "not a folder");
    auto written = save_device_sync_profiles({});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().text().starts_with("write tmp: ")) << written.error().text();
}

TEST(DeviceState, ApplyDeviceSettingsKeepsOnlyAllowedDelays) {
    struct Case {
        std::uint32_t stored;
        std::uint32_t applied;
    };
    for (auto c : {Case{0, 0}, Case{100, 100}, Case{250, 250}, Case{500, 500}, Case{1000, 1000}, Case{300, 0},
                   Case{99, 0}, Case{2000, 0}}) {
        renderers::Renderer r;
        r.id = "uuid:a";
        apply_device_settings(r, {{"uuid:a", {c.stored, false, kBareUri}}});
        EXPECT_EQ(r.resync_delay_ms, c.applied) << "stored " << c.stored;
        EXPECT_FALSE(r.gapless_enabled);
        EXPECT_EQ(r.last_successful_strategy, kBareUri);
    }
    // No entry: defaults, strategy slot cleared.
    renderers::Renderer r;
    r.id = "uuid:z";
    r.resync_delay_ms = 500;
    r.gapless_enabled = false;
    r.last_successful_strategy = kBareUri;
    apply_device_settings(r, {{"uuid:a", {100, false, std::nullopt}}});
    EXPECT_EQ(r.resync_delay_ms, 0u);
    EXPECT_TRUE(r.gapless_enabled);
    EXPECT_FALSE(r.last_successful_strategy);
}

TEST(DeviceState, RecordedStrategySurvivesPruneAndReachesFileAndRecord) {
    test::TempEnv env;
    auto state = load_device_stores();
    auto registry = state->lock()->renderer_state;
    {
        renderers::Renderer r;
        r.id = "uuid:a";
        registry->lock_or_terminate()->renderers[r.id] = r;
    }
    ASSERT_TRUE(record_last_successful_strategy(*state, "uuid:a", kBareUri));
    ASSERT_TRUE(record_last_successful_strategy(*state, "uuid:gone", "\"OpenHomePlaylist\""));
    {
        auto t = registry->lock_or_terminate();
        EXPECT_EQ(t->renderers["uuid:a"].last_successful_strategy, kBareUri);
        prune_default_device_settings(t->device_settings, "uuid:a");
        EXPECT_EQ(t->device_settings.count("uuid:a"), 1u);
        t->device_settings["plain"] = DeviceSettings{};
        prune_default_device_settings(t->device_settings, "plain");
        EXPECT_EQ(t->device_settings.count("plain"), 0u);
    }
    auto file = load_device_settings();
    EXPECT_EQ(file.at("uuid:a"), (DeviceSettings{0, true, kBareUri}));
    EXPECT_EQ(file.at("uuid:gone").last_successful_strategy, "\"OpenHomePlaylist\"");
}

TEST(DeviceState, PoisonedStateRefusesStrategyRecording) {
    test::TempEnv env;
    auto state = load_device_stores();
    try {
        auto g = state->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(state->poisoned());
    auto st = record_last_successful_strategy(*state, "uuid:a", kBareUri);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "poisoned lock: another task failed inside");
    EXPECT_FALSE(fs::exists(env.home() / ".velmora" / "device_settings.json"));
    // The transport path takes the state over.
    auto g = state->lock_take_over();
    EXPECT_TRUE(g.was_poisoned());
}

TEST(DeviceState, LoadDeviceStoresLogsCountsAndDrawsSecret) {
    test::TempEnv env;
    ASSERT_TRUE(save_device_names({{"a", "A"}, {"b", "B"}}));
    ASSERT_TRUE(save_device_settings({{"a", {100, true, std::nullopt}}}));
    auto s1 = load_device_stores();
    auto s2 = load_device_stores();
    EXPECT_EQ(s1->lock()->renderer_state->lock_or_terminate()->device_names.at("b"), "B");
    const auto log = test::captured_text_log();
    EXPECT_NE(log.find("Loaded 2 custom device name(s) from disk"), std::string::npos);
    EXPECT_NE(log.find("Loaded 1 device setting(s) from disk"), std::string::npos);
    EXPECT_NE(s1->lock()->stream_signing_secret, s2->lock()->stream_signing_secret);
}

TEST(DeviceState, AddPinnedIpAppendsOnlyNewAddresses) {
    test::TempEnv env;
    add_pinned_ip("192.0.2.7");
    add_pinned_ip("192.0.2.8");
    const fs::path file = env.home() / ".velmora" / "pinned_device_ips.json";
    auto before = fs::last_write_time(file);
    add_pinned_ip("192.0.2.7");
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_EQ(load_pinned_ips(), (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));
    EXPECT_NE(test::captured_text_log().find("Pinned device IP: 192.0.2.8 (total pinned: 2)"),
              std::string::npos);
}

TEST(DeviceState, PinnedEntriesAreAddressesOrHostNames) {
    test::TempEnv env;
    for (const char* bad :
         {"", "a b", "../etc", "host;rm", "-lead.example", "x.example/", "1.2.3.4:80", "10.0.0"}) {
        EXPECT_FALSE(discovery::is_address_or_host_name(bad)) << bad;
        add_pinned_ip(bad);
    }
    for (const char* good : {"192.0.2.7", "player.local", "Living-Room"})
        EXPECT_TRUE(discovery::is_address_or_host_name(good)) << good;
    add_pinned_ip("player.local");
    EXPECT_EQ(load_pinned_ips(), (std::vector<std::string>{"player.local"}));
    // A bad entry written by hand is skipped on load.
    const fs::path file = env.home() / ".velmora" / "pinned_device_ips.json";
    std::ofstream(file) << R"(["192.0.2.9", "no such/host", "player.local"])";
    EXPECT_EQ(load_pinned_ips(), (std::vector<std::string>{"192.0.2.9", "player.local"}));
}

TEST(DeviceState, UtcTimestampText) {
    EXPECT_EQ(utc_timestamp_from_seconds(1709251199), "2024-02-29T23:59:59Z");
    EXPECT_EQ(utc_timestamp_from_seconds(4107542400), "2100-03-01T00:00:00Z");
    EXPECT_EQ(utc_timestamp_from_seconds(-5), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_timestamp_now().size(), 20u);
}

}  // namespace
}  // namespace velmora::shell
