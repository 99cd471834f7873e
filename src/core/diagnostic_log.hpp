#pragma once
// The structured diagnostic event log: one compact JSON object per line,
// keys in byte order {cat, data, level, msg, ts}, in
// roaming_data_dir()/velmora-diagnostic.jsonl with one older generation
// (velmora-diagnostic.1.jsonl). Never fails toward the caller; cheap enough
// to call per request (the line is built before the writer's lock is taken).
//
// Both programs append to the same file. Appends hold a shared flock on
// ".velmora-diagnostic.lock" beside it and rotation holds it exclusively;
// each append re-checks that its handle is still the file at the path, so a
// process follows the other's rotation instead of writing into the old file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velmora::core {

void write_diagnostic_event(std::string_view level, std::string_view cat, std::string_view msg,
                            const std::optional<Json>& data = std::nullopt) noexcept;
inline void diag_info(std::string_view cat, std::string_view msg,
                      const std::optional<Json>& data = std::nullopt) noexcept {
    write_diagnostic_event("info", cat, msg, data);
}
inline void diag_warn(std::string_view cat, std::string_view msg,
                      const std::optional<Json>& data = std::nullopt) noexcept {
    write_diagnostic_event("warn", cat, msg, data);
}
inline void diag_error(std::string_view cat, std::string_view msg,
                       const std::optional<Json>& data = std::nullopt) noexcept {
    write_diagnostic_event("error", cat, msg, data);
}

// The panic event (level "error", cat "system", msg "panic"). Never waits for
// the writer's lock; opens, appends and closes its own handle.
void write_panic_event(std::string_view payload, std::optional<std::string_view> location,
                       std::string_view thread, std::string_view backtrace) noexcept;
inline void write_panic_diagnostic_event(std::string_view payload, std::optional<std::string_view> location,
                                         std::string_view thread, std::string_view backtrace) noexcept {
    write_panic_event(payload, location, thread, backtrace);
}

// The page's entry (command diagnostic_log_js): event-pipe check, then the
// event under category "js:<category>".
void write_js_diagnostic_event(std::string_view level, std::string_view category, std::string_view message,
                               const std::optional<Json>& data = std::nullopt) noexcept;
// A page line after more than 45 s of silence (or the first one) counts as a
// reconnected event pipe and writes `event_pipe_reconnected` first.
void note_event_pipe_activity() noexcept;

// Once-per-key events (discovery: info/"discovery"; library: warn/"library").
bool log_discovery_diagnostic(std::string_view key, std::string_view msg,
                              const std::optional<Json>& data = std::nullopt) noexcept;
void retain_discovery_diagnostic_keys(const std::set<std::string>& keep) noexcept;
inline void forget_discovery_keys(const std::set<std::string>& keep) noexcept {
    retain_discovery_diagnostic_keys(keep);
}
bool log_library_warning_once(std::string_view key, std::string_view msg,
                              const std::optional<Json>& data = std::nullopt) noexcept;
// Network shares reported offline share the library warning set (key: server).
inline bool log_nas_offline_once(std::string_view server, std::string_view msg, const Json& data) noexcept {
    return log_library_warning_once(server, msg, data);
}
void log_nas_back_online(std::string_view key) noexcept;

std::filesystem::path diagnostic_log_path();
std::filesystem::path rotated_diagnostic_log_path(const std::filesystem::path& main);
std::vector<std::filesystem::path> diagnostic_log_files();

// One serialised line (without the line feed) for the given fields.
std::string serialize_diagnostic_event(std::string_view ts, std::string_view level, std::string_view cat,
                                       std::string_view msg, const std::optional<Json>& data);

// The machine identifier carried by the event-pipe and context records: the
// stored identifier file as it is (never created here).
std::string machine_id_for_diagnostics();

struct DiagnosticLogLimits {
    std::uint64_t rotate_bytes = 5'000'000;
};
// Drops the writer's handle and re-reads its path (after a test redirected
// the data folder), with the given rotation size.
void reset_diagnostic_log_writer(const DiagnosticLogLimits& limits = {}) noexcept;

}  // namespace velmora::core
