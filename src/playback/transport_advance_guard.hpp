#pragma once
// Keeps a renderer from being handed the track it already holds: compares
// the URL the last winning strategy loaded with the URL about to be set.
// Also the one-line form of advance decisions, the marker that carries a
// skipped SetAVTransportURI inside a success text, and three diagnostic
// records. Stateless.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::playback {

inline constexpr const char* kAdvanceGuardTarget = "transport_advance_guard";
inline constexpr const char* kSameTrackAlreadyLoaded = "same_track_already_loaded";

// Whether the two URIs name the same track (session id, else normalised form).
bool same_track_uri(std::string_view a, std::string_view b);

std::optional<std::string> advance_guard_same_track(bool bypass, std::string_view uri_to_set,
                                                    const std::optional<std::string>& current_uri);
std::optional<std::string> guard_stream_session_id(std::string_view url);
// Scheme and host are folded to lower case; the path keeps its case.
std::string normalize_uri_for_compare(std::string_view uri);

std::string format_advance_guard_line(std::string_view event, std::string_view renderer_id,
                                      std::string_view state, std::uint64_t position_ms,
                                      std::uint64_t duration_ms, std::uint64_t wall_elapsed_ms,
                                      std::uint64_t since_play_uri_ms);

void log_advance_retry(std::string_view renderer_id, std::string_view reason, std::uint32_t attempt);
void log_advance_recovered(std::string_view renderer_id, std::string_view canonical_id,
                           std::uint32_t attempt);
void log_set_uri_suppressed(std::string_view renderer_id, std::string_view reason);

std::optional<std::string> split_set_uri_suppressed_marker(std::string_view text);

}  // namespace velmora::playback
