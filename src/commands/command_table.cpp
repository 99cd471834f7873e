// The front-end command table: every command's name, kind, context values
// and arguments in the body's parameter order.
#include <algorithm>
#include <array>

#include "commands/registry.hpp"

namespace velmora::commands {

namespace {

using T = ArgType;
constexpr CommandKind A = CommandKind::Async;
constexpr CommandKind Y = CommandKind::Sync;
constexpr std::uint8_t N = kContextNone;
constexpr std::uint8_t CA = kContextApp;
constexpr std::uint8_t CS = kContextState;
constexpr std::uint8_t CAS = kContextApp | kContextState;
constexpr std::uint8_t CASH = kContextApp | kContextState | kContextHealth;
constexpr std::uint8_t CH = kContextHealth;

constexpr ArgSpec req(std::string_view k, ArgType t) {
    return {k, t, false};
}
constexpr ArgSpec opt(std::string_view k, ArgType t) {
    return {k, t, true};
}

// Argument lists shared by several commands.
constexpr std::array kRendererId{req("rendererId", T::String)};
constexpr std::array kSeek{req("rendererId", T::String), req("seconds", T::U32)};
constexpr std::array kPlayUri{
    req("rendererId", T::String), req("uri", T::String),    req("title", T::String),
    req("artist", T::String),     req("album", T::String),  req("formatId", T::U32),
    req("durationSecs", T::U32),  opt("artUrl", T::String), opt("startSeconds", T::U32)};
constexpr std::array kSetUri{req("rendererId", T::String), req("uri", T::String), req("metadata", T::String)};
constexpr std::array kSetNextUri{req("rendererId", T::String), req("uri", T::String),
                                 req("title", T::String),      req("artist", T::String),
                                 req("album", T::String),      req("formatId", T::U32),
                                 req("durationSecs", T::U32),  opt("artUrl", T::String)};
constexpr std::array kSetVolume{req("rendererId", T::String), req("volume", T::U8)};
constexpr std::array kPlayLocalFile{
    req("filePath", T::String),  req("rendererId", T::String), req("title", T::String),
    req("artist", T::String),    req("album", T::String),      req("durationSecs", T::U32),
    opt("artworkId", T::String), opt("sampleRate", T::U32),    opt("bitDepth", T::U8),
    opt("channelCount", T::U16), opt("fileSize", T::U64)};
constexpr std::array kFilePath{req("filePath", T::String)};
constexpr std::array kLocalTransportBridge{req("command", T::String), req("args", T::Json)};
constexpr std::array kRename{req("rendererId", T::String), req("customName", T::String)};
constexpr std::array kGapless{req("rendererId", T::String), req("enabled", T::Bool)};
constexpr std::array kResync{req("rendererId", T::String), req("delayMs", T::U32)};
constexpr std::array kIp{req("ip", T::String)};
constexpr std::array kIps{req("ips", T::StringList)};
constexpr std::array kMultizonePlay{req("renderers", T::MultizoneRendererList),
                                    req("uri", T::String),
                                    req("title", T::String),
                                    req("artist", T::String),
                                    req("album", T::String),
                                    req("formatId", T::U32),
                                    req("durationSecs", T::U32),
                                    opt("artUrl", T::String)};
constexpr std::array kExclusivePlay{req("deviceName", T::String), req("url", T::String),
                                    req("sampleRate", T::U32), req("bitDepth", T::U32),
                                    opt("isDsd", T::Bool)};
constexpr std::array kDeviceId{req("deviceId", T::String)};
constexpr std::array kSetExclusiveMode{req("deviceId", T::String), req("enable", T::Bool)};
constexpr std::array kSetSampleRate{req("deviceId", T::String), req("sampleRate", T::Double)};
constexpr std::array kDeviceName{req("deviceName", T::String)};
constexpr std::array kEnabled{req("enabled", T::Bool)};
constexpr std::array kSaveVerified{req("deviceKey", T::String), req("sampleRate", T::U32),
                                   req("bitDepth", T::U32),     req("formatType", T::String),
                                   opt("layout", T::String),    opt("dsdRate", T::String)};

constexpr std::array kListParams{opt("params", T::LocalLibraryListParams)};
constexpr std::array kSearchParams{req("params", T::LocalLibrarySearchParams)};
constexpr std::array kId{req("id", T::String)};
constexpr std::array kSinceVersion{opt("sinceVersion", T::I64)};
constexpr std::array kArtworkId{req("artworkId", T::String)};
constexpr std::array kSourceId{req("sourceId", T::String)};
constexpr std::array kUpdateTrack{
    req("id", T::String), opt("title", T::String),  opt("trackNumber", T::I32),    opt("discNumber", T::I32),
    opt("year", T::I32),  opt("lyrics", T::String), opt("lyricsSource", T::String)};
constexpr std::array kUpdateAlbum{req("id", T::String),
                                  opt("title", T::String),
                                  opt("year", T::I32),
                                  opt("albumArtist", T::String),
                                  opt("discCount", T::I32),
                                  opt("genre", T::String),
                                  opt("coverUrl", T::String),
                                  opt("coverPath", T::String),
                                  opt("coverBytesB64", T::String),
                                  opt("coverMime", T::String),
                                  opt("enrichmentAttemptedAt", T::String)};
constexpr std::array kUpdateArtist{req("id", T::String),          opt("name", T::String),
                                   opt("sortName", T::String),    opt("imageUrl", T::String),
                                   opt("imageSource", T::String), opt("enrichmentAttemptedAt", T::String)};
constexpr std::array kDryRun{opt("dryRun", T::Bool)};

constexpr std::array kSeedCredentials{req("nonce", T::String), req("refreshToken", T::String),
                                      req("userId", T::String), req("email", T::String)};
constexpr std::array kWriteAuth{req("refreshToken", T::String), req("userId", T::String),
                                req("email", T::String)};
constexpr std::array kToken{req("token", T::String)};
constexpr std::array kProbeId{opt("probeId", T::String)};
constexpr std::array kActive{req("active", T::Bool)};
constexpr std::array kDiagnosticLog{req("level", T::String), req("category", T::String),
                                    req("message", T::String), opt("data", T::Json)};
constexpr std::array kMaxBytes{opt("maxBytes", T::U64)};
constexpr std::array kBootPaint{req("reason", T::String), opt("data", T::Json)};
constexpr std::array kBundleSha{req("url", T::String), req("sha", T::String), opt("bundleHash", T::String)};

constexpr std::array kAddSource{req("input", T::LocalLibrarySourceMutation)};
constexpr std::array kAddSources{req("input", T::LocalLibraryAddSourcesInput)};
constexpr std::array kRescan{req("id", T::String), opt("scanPath", T::String)};
constexpr std::array kScanSources{req("sources", T::ScanSourceList)};
constexpr std::array kScanSkips{opt("limit", T::U32), opt("offset", T::U32)};
constexpr std::array kSkipId{req("skipId", T::I64)};
constexpr std::array kPath{req("path", T::String)};
constexpr std::array kPaths{req("paths", T::StringList)};
constexpr std::array kReconcile{req("sourceId", T::String), req("sourcePath", T::String)};
constexpr std::array kScanLibrary{opt("sources", T::ScanSourceList), opt("paths", T::StringList)};
constexpr std::array kHash{req("hash", T::String), opt("preferThumb", T::Bool)};
constexpr std::array kAlbumCover{req("albumId", T::String), opt("preferThumb", T::Bool)};
constexpr std::array kAlbumPath{req("albumPath", T::String)};
constexpr std::array kHashes{req("hashes", T::StringList), opt("preferThumb", T::Bool)};

constexpr std::span<const ArgSpec> kNone{};

constexpr CommandSpec kTable[] = {
    // Transport on one renderer.
    {"play", A, CS, kRendererId},
    {"pause", A, CS, kRendererId},
    {"stop", A, CS, kRendererId},
    {"seek", A, CS, kSeek},
    {"play_uri", A, CAS, kPlayUri},
    {"set_uri", A, CS, kSetUri},
    {"set_next_uri", A, CS, kSetNextUri},
    {"clear_next_uri", A, CS, kRendererId},
    {"get_transport_info", A, CS, kRendererId},
    {"get_volume", A, CS, kRendererId},
    {"set_volume", A, CS, kSetVolume},
    {"play_local_file", A, CASH, kPlayLocalFile},
    {"register_file_url", A, CS, kFilePath},
    {"local_transport_bridge", A, N, kLocalTransportBridge},
    // Renderers and the local stream server.
    {"get_renderers", A, CS, kNone},
    {"rename_renderer", A, CAS, kRename},
    {"set_renderer_gapless_enabled", A, CAS, kGapless},
    {"set_renderer_resync_delay", A, CAS, kResync},
    {"probe_device_ip", A, CAS, kIp},
    {"get_pinned_ips", A, N, kNone},
    {"set_pinned_ips", A, N, kIps},
    {"get_proxy_port", A, CS, kNone},
    {"get_proxy_info", A, CS, kNone},
    {"is_local_file_server_healthy", Y, N, kNone},
    // Multi-room groups.
    {"multizone_play", A, CS, kMultizonePlay},
    {"multizone_pause", A, CS, kNone},
    {"multizone_stop", A, CS, kNone},
    // The machine's own audio devices.
    {"exclusive_play", A, CS, kExclusivePlay},
    {"exclusive_stop", Y, N, kNone},
    {"exclusive_pause", Y, N, kNone},
    {"exclusive_resume", Y, N, kNone},
    {"exclusive_get_state", Y, N, kNone},
    {"get_audio_output_devices", Y, N, kNone},
    {"get_device_hardware_formats", Y, N, kDeviceId},
    {"set_exclusive_mode", Y, N, kSetExclusiveMode},
    {"set_device_sample_rate", Y, N, kSetSampleRate},
    {"set_audio_output_device", Y, N, kDeviceId},
    {"get_dac_capability", Y, N, kDeviceName},
    {"check_usb_driver_status", Y, N, kDeviceName},
    {"get_force_pcm_for_dsd", Y, CS, kNone},
    {"set_force_pcm_for_dsd", Y, CS, kEnabled},
    {"save_device_verified_format", Y, N, kSaveVerified},
    // Local-network discovery.
    {"warm_local_network_access", A, CAS, kNone},
    {"refresh_windows_network_discovery", Y, N, kNone},

    // Catalog reads.
    {"local_library_get_albums", A, N, kListParams},
    {"local_library_get_album", A, N, kId},
    {"local_library_get_artists", A, N, kListParams},
    {"local_library_get_artist", A, N, kId},
    {"local_library_get_tracks", A, N, kListParams},
    {"local_library_get_track", A, N, kId},
    {"local_library_get_labels", A, N, kListParams},
    {"local_library_get_composers", A, N, kListParams},
    {"local_library_search", A, N, kSearchParams},
    {"local_library_get_version", A, N, kNone},
    {"local_library_get_diff", A, N, kSinceVersion},
    {"local_library_get_stats", A, N, kNone},
    {"local_library_get_cover_stats", A, N, kNone},
    {"local_library_get_artwork_bytes", A, N, kArtworkId},
    {"local_library_get_capabilities", A, N, kNone},
    {"local_library_get_health_status", A, N, kNone},
    {"local_library_get_source_summary", A, N, kSourceId},
    {"local_library_get_scan_walk_progress", Y, N, kNone},
    // Catalog edits and deletions.
    {"local_library_update_track", A, N, kUpdateTrack},
    {"local_library_update_album", A, N, kUpdateAlbum},
    {"local_library_update_artist", A, N, kUpdateArtist},
    {"local_library_remove_album", A, N, kId},
    {"local_library_delete_album", A, N, kId},
    {"local_library_reread_album", A, N, kId},
    // Catalog maintenance and the library engine.
    {"local_library_remove_all", A, CA, kNone},
    {"local_library_wipe_all", A, CA, kNone},
    {"local_library_reset_catalog", A, CA, kNone},
    {"local_library_evict_enrichment_covers", A, N, kDryRun},
    {"local_library_retry_all_enrichment_failures", A, N, kNone},
    {"reset_local_db", A, N, kNone},
    {"retry_local_core_init", A, N, kNone},

    // Account and credentials.
    {"ensure_fresh_token", A, CA, kNone},
    {"seed_credentials", A, N, kSeedCredentials},
    {"write_auth_json", A, CA, kWriteAuth},
    {"read_auth_json", A, N, kNone},
    {"clear_credentials", A, N, kNone},
    {"set_auth_token", A, N, kToken},
    {"begin_auth_seed_nonce", Y, N, kNone},
    {"get_auth_health", Y, N, kNone},
    {"get_sign_in_service_state", Y, N, kNone},
    // Remote access and identity.
    {"auto_enable_remote_access", A, CS, kNone},
    {"shutdown_remote_access", A, CS, kNone},
    {"get_tunnel_url", A, CS, kNone},
    {"query_daemon_tunnel_url", A, N, kNone},
    {"get_network_id", A, N, kNone},
    {"get_machine_id", A, N, kNone},
    {"get_connector_info", A, N, kNone},
    {"get_environment", A, N, kNone},
    {"get_ipc_transport_config", A, N, kNone},
    {"ipc_transport_probe", Y, N, kProbeId},
    {"check_for_updates_manual", A, CA, kNone},
    // The background service.
    {"get_daemon_status", A, N, kNone},
    {"install_daemon", A, N, kNone},
    {"uninstall_daemon", A, N, kNone},
    {"start_daemon", A, N, kNone},
    {"stop_daemon", A, N, kNone},
    {"full_uninstall", A, N, kNone},
    {"verify_daemon_installation", A, CS, kNone},
    {"repair_background_service", A, N, kNone},
    {"start_headless_service", A, N, kNone},
    {"stop_headless_service", A, N, kNone},
    {"check_headless_service_status", A, N, kNone},
    {"repair_windows_firewall_access", A, N, kNone},
    // Keep-awake requests of the page.
    {"hold_awake", Y, N, kNone},
    {"release_awake", Y, N, kNone},
    {"set_playback_active", Y, N, kActive},
    {"set_radio_session_waiting_cmd", Y, N, kActive},
    // Diagnostics and logs.
    {"diagnostic_log_js", Y, N, kDiagnosticLog},
    {"read_support_log_snippet", A, N, kMaxBytes},
    {"export_logs_zip", A, CA, kNone},
    {"reveal_logs_in_finder", A, N, kNone},
    // The web view's reports about itself.
    {"webview_report_boot_paint", Y, N, kBootPaint},
    {"webview_report_bundle_sha", Y, CA, kBundleSha},
    {"frontend_freshness_note_auto_reload_flag", Y, N, kEnabled},

    // Library engine sources and scans.
    {"local_library_list_sources", A, N, kNone},
    {"local_library_add_source", A, N, kAddSource},
    {"local_library_add_sources", A, N, kAddSources},
    {"local_library_remove_source", A, N, kId},
    {"local_library_clear_source", A, N, kSourceId},
    {"local_library_rescan_source", A, CA, kRescan},
    {"local_library_scan_sources", A, CA, kScanSources},
    {"local_library_cancel_scan", A, CA, kNone},
    {"local_library_force_retry_source", A, N, kSourceId},
    {"local_library_list_scan_skips", A, N, kScanSkips},
    {"local_library_retry_scan_skip", A, N, kSkipId},
    {"local_library_retry_all_scan_skips", A, N, kNone},
    {"local_library_set_interactive", Y, N, kActive},
    {"local_library_list_directory", A, N, kPath},
    // The desktop program's sources, scans and source health.
    {"set_library_paths", A, CS, kPaths},
    {"pick_music_folders", A, CA, kNone},
    {"check_sources_accessible", A, N, kPaths},
    {"check_source_health", A, CH, kNone},
    {"reconcile_source_manual", A, CAS, kReconcile},
    {"scan_library", A, CA, kScanLibrary},
    {"cancel_scan", A, N, kNone},
    {"recheck_fda_permission", A, CAS, kNone},
    {"open_fda_settings", A, N, kNone},
    // Cover art and folder browsing.
    {"read_cover_art", A, N, kHash},
    {"read_cover_art_for_album", A, N, kAlbumCover},
    {"read_cover_art_from_path", A, N, kAlbumPath},
    {"read_cover_art_batch", A, N, kHashes},
    {"list_directory", A, N, kPath},
    {"browse_directory", A, N, kPath},
};

static_assert(std::size(kTable) == 147);

}  // namespace

std::span<const CommandSpec> command_table() noexcept {
    return kTable;
}

const CommandSpec* find_command(std::string_view name) noexcept {
    // Names are 4 to 43 bytes; anything else cannot match.
    if (name.size() < 4 || name.size() > 43) return nullptr;
    auto it = std::find_if(std::begin(kTable), std::end(kTable),
                           [&](const CommandSpec& c) { return c.name == name; });
    return it == std::end(kTable) ? nullptr : &*it;
}

std::string_view arg_type_notation(ArgType t) noexcept {
    switch (t) {
        case T::String:
            return "string";
        case T::Bool:
            return "bool";
        case T::U8:
            return "u8";
        case T::U16:
            return "u16";
        case T::U32:
            return "u32";
        case T::U64:
            return "u64";
        case T::I32:
            return "i32";
        case T::I64:
            return "i64";
        case T::Double:
            return "double";
        case T::Json:
            return "JSON";
        case T::StringList:
            return "[string]";
        case T::MultizoneRendererList:
            return "[MultizoneRenderer]";
        case T::ScanSourceList:
            return "[ScanSource]";
        case T::LocalLibraryAddSourcesInput:
            return "LocalLibraryAddSourcesInput";
        case T::LocalLibrarySourceMutation:
            return "LocalLibrarySourceMutation";
        case T::LocalLibrarySearchParams:
            return "LocalLibrarySearchParams";
        case T::LocalLibraryListParams:
            return "LocalLibraryListParams";
    }
    return "?";
}

}  // namespace velmora::commands
