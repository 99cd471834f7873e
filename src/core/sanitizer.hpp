#pragma once
// The log sanitiser: pure text functions that strip what identifies the
// user or opens the account to others (home folder names, the app-data
// folder, e-mail addresses, IPv4 addresses in fleet mode, tunnel and stream
// URLs, query strings, quoted secrets, bearer tokens, long identifiers) and
// bound each line to 2000 bytes. Stateless; any thread.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

// Substrings (lower case) that mark a URL as a tunnel or stream address.
inline constexpr std::string_view kQuickTunnelLabel = "trycloudflare";
inline constexpr std::string_view kNamedTunnelSuffix = ".cfargotunnel.com";
inline constexpr std::string_view kServiceDomain = "velmora.app";

inline constexpr std::size_t kSanitizedLineMaxBytes = 2000;
inline constexpr std::size_t kSupportLogMaxLines = 800;

// The line rules, in order; `fleet` adds the IPv4 rule and "/stream/" URLs.
std::string sanitize_log_line(std::string_view line, bool fleet);
// Fleet mode under a guard: "[log line omitted]" on an internal failure.
std::string sanitize_fleet_log_line(std::string_view line) noexcept;
// Whole support log: filtered, sanitised, last 800 lines; none on failure.
std::optional<std::string> sanitize_support_log(std::string_view text) noexcept;
bool keep_support_log_line(std::string_view line);
// The line rules plus the secret rules of the configuration (key=value and
// quoted secrets): what both support exports, the log snippet and the
// bundle, let out of the machine.
std::string sanitize_export_line(std::string_view line);
// Configuration rules (the export line with upper-case markers); a failing
// line becomes "[REDACTED]".
std::string sanitize_config_line(std::string_view line) noexcept;
std::string sanitize_config_text(std::string_view text) noexcept;

// Helpers with fixed behaviour (exposed for their own tests).
std::string redact_home_prefix(std::string_view text, std::string_view prefix);
std::string redact_urls(std::string_view text, bool fleet);
// Signed stream paths ("/stream/<id>/<token>/<expiry>") with the token
// segment replaced by "<redacted>"; the rest of the text is unchanged.
std::string redact_stream_tokens(std::string_view text);

// A field of a request from the network (path, header, id) as it may stand
// in a log line: control bytes and DEL written as "\xNN", at most
// `max_bytes` bytes of the text kept (cut on a character boundary, "…"
// marking the cut), so a peer can neither forge log lines nor flood the log.
inline constexpr std::size_t kLogFieldMaxBytes = 256;
inline constexpr std::size_t kLogIdPrefixBytes = 8;
// An error text that may quote a request field: escaped the same way, with
// room for the whole of what the program itself wrote around it.
inline constexpr std::size_t kLogErrorTextMaxBytes = 1024;
std::string log_field(std::string_view text, std::size_t max_bytes = kLogFieldMaxBytes);
std::string redact_quoted_values(std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace velmora::core
