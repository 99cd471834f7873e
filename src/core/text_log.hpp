#pragma once
// The rotating text log shared by both programs: one file family
// "VelmoraConnector_rCURRENT.log" + "VelmoraConnector_rNNNNN.log" in
// logs_dir(), every line prefixed by the process tag ("[gui:<pid>]").
//
// Both programs append to the same current file and either may rotate it.
// Appends hold a shared flock on a lock file beside the log; rotation holds
// it exclusively, and every append re-checks that its descriptor still is
// the file at the path (reopening otherwise), so no line lands in a file
// that another process is renaming or pruning at that moment.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace velmora::core {

inline constexpr std::string_view kLogBaseName = "VelmoraConnector";
// Targets of the bundled third-party components whose records are held to
// warnings: the audio tag reader and the multicast DNS service daemon.
inline constexpr std::string_view kTagReaderTarget = "taglib";
inline constexpr std::string_view kTagReaderLogTag = "[taglib] ";
inline constexpr std::string_view kMdnsDaemonTarget = "avahi";
inline constexpr std::string_view kUnknownProcessTag = "[unknown:0]";

enum class LogRole : std::uint8_t { Gui, Service };

struct TextLogLimits {
    std::uint64_t rotate_bytes = 50'000'000;
    std::size_t keep_rotated = 5;
};

// Per-target level filter: "info,avahi=warn,taglib=warn". The most specific
// (longest) matching target wins; a target matches itself and its
// "::"-separated children.
class LevelFilter {
  public:
    static Result<LevelFilter> parse(std::string_view directives);
    bool enabled(LogLevel level, std::string_view target) const noexcept;

  private:
    LogLevel default_ = LogLevel::Info;
    std::vector<std::pair<std::string, LogLevel>> targets_;
};
inline constexpr std::string_view kTextLogFilter = "info,avahi=warn,taglib=warn";

// Starts the process's text log; never fails towards the caller (falls back
// to a console logger on standard error). Only the first call takes effect.
void init_logging(const std::filesystem::path& dir, std::string_view base, LogRole role, bool desktop,
                  const TextLogLimits& limits = {}) noexcept;

// "[gui:<pid>]" / "[service:<pid>]", or "[unknown:0]" before it is set.
// The tag lives in a fixed buffer so the panic hook can read it in a signal
// handler (process_tag_cstr).
std::string_view process_tag() noexcept;
const char* process_tag_cstr() noexcept;
void set_process_tag(LogRole role) noexcept;

// Appends `text` with every control byte (C0 and DEL: line feed, carriage
// return, escape, tab...) written as "\xNN", every C1 control and bidi
// override as "\uNNNN" and bytes that are not UTF-8 as U+FFFD: one record
// stays one line and reads in its own order, whatever text from outside it
// quotes.
void append_escaped_record(std::string& out, std::string_view text);

// Writes each line of `text` as a record of its own, so a text of the
// program's own made of lines (a backtrace) reads one record per line.
void log_lines(LogLevel level, std::string_view target, const char* file, std::uint32_t line,
               std::string_view text) noexcept;

// Appends the full line for `rec` (tag, timestamp, level, target, file:line,
// message escaped by append_escaped_record, line feed) to `out`. Returns false when the record is swallowed
// by the tag reader's bitrate throttle.
bool format_log_line(std::string& out, const LogRecord& rec);

// The current file of the family: the running logger's, else
// logs_dir()/VelmoraConnector_rCURRENT.log.
std::filesystem::path current_text_log_path();
inline std::filesystem::path current_log_file_path() {
    return current_text_log_path();
}
// The plain file logs_dir()/VelmoraConnector.log.
std::filesystem::path text_log_path();

// Appends "<tag> <text>\n" to the current file, bypassing the logger (the
// text escaped as a record is).
Status append_to_current_log(std::string_view text) noexcept;
// Same, failures dropped (callers that cannot act on them).
inline void append_current_log_line(std::string_view text) noexcept {
    (void)append_to_current_log(text);
}
inline void append_log_line_direct(std::string_view text) noexcept {
    (void)append_to_current_log(text);
}

// Closes one bitrate-throttle period; logs the suppressed count when any.
void report_suppressed_tag_reader_warnings() noexcept;

// Sort key of a file in the log directory: (class, number).
std::pair<std::uint32_t, std::uint32_t> log_file_rank(std::string_view file_name) noexcept;
std::optional<std::filesystem::path> is_connector_log_file(const std::filesystem::directory_entry& entry);
bool is_text_log_file(const std::filesystem::directory_entry& entry);
// Text log files of `dir` in rotation order; empty when it cannot be listed.
std::vector<std::filesystem::path> list_text_log_files(const std::filesystem::path& dir);

// Local time "2025-03-01 18:04:22.123456 +01:00".
std::string local_log_timestamp(SystemTime t);
// Local time "2025-03-01T18:04:22.123+01:00" (never "Z").
std::string local_rfc3339_millis(SystemTime t);

// A file appended to by several processes, rotated under an exclusive flock
// on `lock_path`. Not thread-safe: the owner serialises calls.
class SharedLogFile {
  public:
    // Decides from the current size and the pending line whether to rotate.
    using NeedsRotation = std::function<bool(std::uint64_t size, std::size_t pending)>;
    // Moves `path` aside (called with the exclusive lock held).
    using Rotate = std::function<void(const std::filesystem::path& path)>;

    // `cut_short_appends`: each append holds the lock exclusively, and one
    // that fails partway is cut back to the file's previous end.
    SharedLogFile(std::filesystem::path path, std::filesystem::path lock_path, NeedsRotation needs,
                  Rotate rotate, bool cut_short_appends = false);
    ~SharedLogFile();
    SharedLogFile(const SharedLogFile&) = delete;
    SharedLogFile& operator=(const SharedLogFile&) = delete;

    // Opens (creating folders and file); error text is the OS's.
    Status open();
    // Appends `bytes` (whole lines) in one write.
    Status append(std::string_view bytes);
    void close() noexcept;
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    Status reopen();
    std::filesystem::path path_;
    std::filesystem::path lock_path_;
    NeedsRotation needs_;
    Rotate rotate_;
    bool cut_short_appends_ = false;
    int fd_ = -1;
    int lock_fd_ = -1;
};

namespace detail {
// The text logger behind log_enabled / log_record.
bool text_log_enabled(LogLevel level, std::string_view target) noexcept;
void text_log_write(const LogRecord& rec) noexcept;
// Project-relative form of a source path ("src/core/log.cpp").
std::string_view short_source_path(std::string_view file) noexcept;
}  // namespace detail

}  // namespace velmora::core
