// The command registry against the four command tables, transcribed here
// as data: name | kind | context values | key:type arguments in order.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/registry.hpp"

namespace velmora::commands {
namespace {

constexpr const char* kExpectedTable = R"TABLE(
play|async|S|rendererId:string
pause|async|S|rendererId:string
stop|async|S|rendererId:string
seek|async|S|rendererId:string,seconds:u32
play_uri|async|AS|rendererId:string,uri:string,title:string,artist:string,album:string,formatId:u32,durationSecs:u32,artUrl:string?,startSeconds:u32?
set_uri|async|S|rendererId:string,uri:string,metadata:string
set_next_uri|async|S|rendererId:string,uri:string,title:string,artist:string,album:string,formatId:u32,durationSecs:u32,artUrl:string?
clear_next_uri|async|S|rendererId:string
get_transport_info|async|S|rendererId:string
get_volume|async|S|rendererId:string
set_volume|async|S|rendererId:string,volume:u8
play_local_file|async|ASH|filePath:string,rendererId:string,title:string,artist:string,album:string,durationSecs:u32,artworkId:string?,sampleRate:u32?,bitDepth:u8?,channelCount:u16?,fileSize:u64?
register_file_url|async|S|filePath:string
local_transport_bridge|async||command:string,args:JSON
get_renderers|async|S|
rename_renderer|async|AS|rendererId:string,customName:string
set_renderer_gapless_enabled|async|AS|rendererId:string,enabled:bool
set_renderer_resync_delay|async|AS|rendererId:string,delayMs:u32
probe_device_ip|async|AS|ip:string
get_pinned_ips|async||
set_pinned_ips|async||ips:[string]
get_proxy_port|async|S|
get_proxy_info|async|S|
is_local_file_server_healthy|sync||
multizone_play|async|S|renderers:[MultizoneRenderer],uri:string,title:string,artist:string,album:string,formatId:u32,durationSecs:u32,artUrl:string?
multizone_pause|async|S|
multizone_stop|async|S|
exclusive_play|async|S|deviceName:string,url:string,sampleRate:u32,bitDepth:u32,isDsd:bool?
exclusive_stop|sync||
exclusive_pause|sync||
exclusive_resume|sync||
exclusive_get_state|sync||
get_audio_output_devices|sync||
get_device_hardware_formats|sync||deviceId:string
set_exclusive_mode|sync||deviceId:string,enable:bool
set_device_sample_rate|sync||deviceId:string,sampleRate:double
set_audio_output_device|sync||deviceId:string
get_dac_capability|sync||deviceName:string
check_usb_driver_status|sync||deviceName:string
get_force_pcm_for_dsd|sync|S|
set_force_pcm_for_dsd|sync|S|enabled:bool
save_device_verified_format|sync||deviceKey:string,sampleRate:u32,bitDepth:u32,formatType:string,layout:string?,dsdRate:string?
warm_local_network_access|async|AS|
refresh_windows_network_discovery|sync||
local_library_get_albums|async||params:LocalLibraryListParams?
local_library_get_album|async||id:string
local_library_get_artists|async||params:LocalLibraryListParams?
local_library_get_artist|async||id:string
local_library_get_tracks|async||params:LocalLibraryListParams?
local_library_get_track|async||id:string
local_library_get_labels|async||params:LocalLibraryListParams?
local_library_get_composers|async||params:LocalLibraryListParams?
local_library_search|async||params:LocalLibrarySearchParams
local_library_get_version|async||
local_library_get_diff|async||sinceVersion:i64?
local_library_get_stats|async||
local_library_get_cover_stats|async||
local_library_get_artwork_bytes|async||artworkId:string
local_library_get_capabilities|async||
local_library_get_health_status|async||
local_library_get_source_summary|async||sourceId:string
local_library_get_scan_walk_progress|sync||
local_library_update_track|async||id:string,title:string?,trackNumber:i32?,discNumber:i32?,year:i32?,lyrics:string?,lyricsSource:string?
local_library_update_album|async||id:string,title:string?,year:i32?,albumArtist:string?,discCount:i32?,genre:string?,coverUrl:string?,coverPath:string?,coverBytesB64:string?,coverMime:string?,enrichmentAttemptedAt:string?
local_library_update_artist|async||id:string,name:string?,sortName:string?,imageUrl:string?,imageSource:string?,enrichmentAttemptedAt:string?
local_library_remove_album|async||id:string
local_library_delete_album|async||id:string
local_library_reread_album|async||id:string
local_library_remove_all|async|A|
local_library_wipe_all|async|A|
local_library_reset_catalog|async|A|
local_library_evict_enrichment_covers|async||dryRun:bool?
local_library_retry_all_enrichment_failures|async||
reset_local_db|async||
retry_local_core_init|async||
ensure_fresh_token|async|A|
seed_credentials|async||nonce:string,refreshToken:string,userId:string,email:string
write_auth_json|async|A|refreshToken:string,userId:string,email:string
read_auth_json|async||
clear_credentials|async||
set_auth_token|async||token:string
begin_auth_seed_nonce|sync||
get_auth_health|sync||
get_sign_in_service_state|sync||
auto_enable_remote_access|async|S|
shutdown_remote_access|async|S|
get_tunnel_url|async|S|
query_daemon_tunnel_url|async||
get_network_id|async||
get_machine_id|async||
get_connector_info|async||
get_environment|async||
get_ipc_transport_config|async||
ipc_transport_probe|sync||probeId:string?
check_for_updates_manual|async|A|
get_daemon_status|async||
install_daemon|async||
uninstall_daemon|async||
start_daemon|async||
stop_daemon|async||
full_uninstall|async||
verify_daemon_installation|async|S|
repair_background_service|async||
start_headless_service|async||
stop_headless_service|async||
check_headless_service_status|async||
repair_windows_firewall_access|async||
hold_awake|sync||
release_awake|sync||
set_playback_active|sync||active:bool
set_radio_session_waiting_cmd|sync||active:bool
diagnostic_log_js|sync||level:string,category:string,message:string,data:JSON?
read_support_log_snippet|async||maxBytes:u64?
export_logs_zip|async|A|
reveal_logs_in_finder|async||
webview_report_boot_paint|sync||reason:string,data:JSON?
webview_report_bundle_sha|sync|A|url:string,sha:string,bundleHash:string?
frontend_freshness_note_auto_reload_flag|sync||enabled:bool
local_library_list_sources|async||
local_library_add_source|async||input:LocalLibrarySourceMutation
local_library_add_sources|async||input:LocalLibraryAddSourcesInput
local_library_remove_source|async||id:string
local_library_clear_source|async||sourceId:string
local_library_rescan_source|async|A|id:string,scanPath:string?
local_library_scan_sources|async|A|sources:[ScanSource]
local_library_cancel_scan|async|A|
local_library_force_retry_source|async||sourceId:string
local_library_list_scan_skips|async||limit:u32?,offset:u32?
local_library_retry_scan_skip|async||skipId:i64
local_library_retry_all_scan_skips|async||
local_library_set_interactive|sync||active:bool
local_library_list_directory|async||path:string
set_library_paths|async|S|paths:[string]
pick_music_folders|async|A|
check_sources_accessible|async||paths:[string]
check_source_health|async|H|
reconcile_source_manual|async|AS|sourceId:string,sourcePath:string
scan_library|async|A|sources:[ScanSource]?,paths:[string]?
cancel_scan|async||
recheck_fda_permission|async|AS|
open_fda_settings|async||
read_cover_art|async||hash:string,preferThumb:bool?
read_cover_art_for_album|async||albumId:string,preferThumb:bool?
read_cover_art_from_path|async||albumPath:string
read_cover_art_batch|async||hashes:[string],preferThumb:bool?
list_directory|async||path:string
browse_directory|async||path:string
)TABLE";

std::string row_of(const CommandSpec& c) {
    std::string ctx;
    if (c.context & kContextApp) ctx += "A";
    if (c.context & kContextState) ctx += "S";
    if (c.context & kContextHealth) ctx += "H";
    std::string args;
    for (const auto& a : c.args) {
        if (!args.empty()) args += ",";
        args += std::string(a.key) + ":" + std::string(arg_type_notation(a.type)) + (a.optional ? "?" : "");
    }
    return std::string(c.name) + "|" + (c.kind == CommandKind::Sync ? "sync" : "async") + "|" + ctx + "|" +
           args;
}

std::vector<std::string> expected_rows() {
    std::vector<std::string> rows;
    std::istringstream in(kExpectedTable);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) rows.push_back(line);
    return rows;
}

TEST(CommandTable, MatchesTheFourTablesRowByRow) {
    auto expected = expected_rows();
    ASSERT_EQ(expected.size(), 147u);
    auto table = command_table();
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(row_of(table[i]), expected[i]) << "row " << i;
}

TEST(CommandTable, NamesAreDistinctEvenIgnoringCaseAndKindsCountAsSpecified) {
    std::set<std::string> folded;
    int sync = 0;
    for (const auto& c : command_table()) {
        std::string f(c.name);
        for (auto& ch : f) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(folded.insert(f).second) << c.name;
        EXPECT_GE(c.name.size(), 4u);
        EXPECT_LE(c.name.size(), 43u);
        if (c.kind == CommandKind::Sync) ++sync;
    }
    EXPECT_EQ(sync, 30);
}

TEST(CommandTable, LookupIsExact) {
    EXPECT_NE(find_command("play"), nullptr);
    EXPECT_NE(find_command("local_library_retry_all_enrichment_failures"), nullptr);
    for (const char* n : {"Play", "play ", "pla", "plays", "play_", "", "start_scan", "plugin:event|listen"})
        EXPECT_EQ(find_command(n), nullptr) << n;
}

TEST(CommandTable, BindingRefusesUnknownNamesAndKeepsTheFirstBody) {
    auto body = [](const CallArgs&, CallContext&) -> core::Result<core::OrderedJson> { return nullptr; };
    CommandBindings bindings;
    auto unknown = bindings.bind("start_scan", body);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "unknown command `start_scan`");
    ASSERT_TRUE(bindings.bind("get_network_id", body));
    auto again = bindings.bind("get_network_id", body);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "command `get_network_id` is already bound");
    EXPECT_TRUE(bindings.is_bound("get_network_id"));
    EXPECT_FALSE(bindings.is_bound("get_machine_id"));
    // Another table knows none of this one's bindings.
    CommandBindings other;
    EXPECT_FALSE(other.is_bound("get_network_id"));
    EXPECT_TRUE(other.is_bound("set_device_sample_rate")) << "every table has the bridge's own commands";
}

}  // namespace
}  // namespace velmora::commands
