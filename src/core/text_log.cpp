/*
 * Turns log records into text lines and appends them to a file that several processes may share,
 * rotating it at a size cap. A record passes the LevelFilter, is formatted by format_log_line and
 * goes to SharedLogFile::append, or to stderr when there is no file or the append fails.
 * init_logging builds the logger and publishes it through g_logger; until then a fixed Info limit
 * and stderr apply. The process tag and the bitrate throttle are kept in their own globals.
 * Rotation, ranking and listing depend on the same file name pattern, so a change to one must be
 * carried to the others.
 */
#include "core/text_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/boot_timing.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/tracing_bridge.hpp"
#include "core/utf8.hpp"

namespace velmora::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoggingTarget = "velmora_connector_core::logging";

std::string os_error(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// 0 when every byte went, else the errno of the write that failed.
int write_all(int fd, std::string_view bytes) noexcept {
    // A write may take only part of the bytes, so the view shrinks by n and the loop goes on.
    // EINTR means nothing was written, and the same bytes are tried again.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// ---- process tag: write-once, readable from a signal handler ----
char g_tag[40] = "[unknown:0]";
// Guards g_tag: the text may be read only in state 2. The release store of 2 pairs with the
// acquire loads in the readers, so they see the finished text.
std::atomic<int> g_tag_state{0};  // 0 unset, 1 being set, 2 set

// ---- tag reader bitrate throttle ----
std::atomic<bool> g_bitrate_seen{false};
// Warnings held back since the last report; report_suppressed_tag_reader_warnings takes the number
// and resets it.
std::atomic<std::uint64_t> g_bitrate_suppressed{0};

std::string_view level_word(LogLevel l) noexcept {
    switch (l) {
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Trace:
            return "TRACE";
    }
    return "INFO";
}

// Ignores case and takes "warning" as well as "warn". Blanks are not removed here, so " info"
// gives none.
std::optional<LogLevel> parse_level(std::string_view w) {
    std::string s(w);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "error") return LogLevel::Error;
    if (s == "warn" || s == "warning") return LogLevel::Warn;
    if (s == "info") return LogLevel::Info;
    if (s == "debug") return LogLevel::Debug;
    if (s == "trace") return LogLevel::Trace;
    return std::nullopt;
}

// Matches whole "::" segments: prefix "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool target_matches(std::string_view target, std::string_view prefix) noexcept {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// ---- the process logger ----
struct TextLogger {
    // Serializes the threads of this process. The file lock cannot do that, since they share one
    // lock descriptor, and append may also replace fd_ while it runs.
    std::mutex mutex;
    std::unique_ptr<SharedLogFile> file;  // null: console fallback
    LevelFilter filter;
    // Also copies file lines up to Info to stderr.
    bool console_copy = false;
};

// Null until init_logging stores a complete logger. Readers load it with acquire and take no lock
// to reach it.
std::atomic<TextLogger*> g_logger{nullptr};

std::optional<std::uint32_t> rotated_number(std::string_view name, std::string_view base) {
    // base + "_r" + digits + ".log", digits only (the names rotation makes)
    if (!name.starts_with(base)) return std::nullopt;
    name.remove_prefix(base.size());
    if (!name.starts_with("_r") || !name.ends_with(".log")) return std::nullopt;
    // Six is the length of "_r" plus ".log": "_r00012.log" has 11 characters, so 5 remain,
    // "00012", giving 12. "_rCURRENT.log" gives none, which keeps the live file out of the
    // numbering.
    auto digits = name.substr(2, name.size() - 6);
    return parse_int<std::uint32_t>(digits);
}

// Renames the live file to the next number and deletes the lowest numbers until `keep` remain.
// With 3, 4, 5 present and keep 3, the file becomes _r00006 and _r00003 goes. With keep 0 the file
// just renamed is deleted as well.
void rotate_numbered(const fs::path& current, std::string base, std::size_t keep) {
    std::error_code ec;
    std::vector<std::uint32_t> numbers;
    for (const auto& e : fs::directory_iterator(current.parent_path(), ec)) {
        auto n = rotated_number(e.path().filename().string(), base);
        if (n) numbers.push_back(*n);
    }
    std::sort(numbers.begin(), numbers.end());
    std::uint32_t next = numbers.empty() ? 0 : numbers.back() + 1;
    auto name = [&](std::uint32_t n) {
        return current.parent_path() / fmt::format("{}_r{:05}.log", base, n);
    };
    fs::rename(current, name(next), ec);
    // If the rename fails, nothing is deleted and the live file stays in place, so appends can go
    // on there.
    if (ec) return;
    numbers.push_back(next);
    while (numbers.size() > keep) {
        fs::remove(name(numbers.front()), ec);
        numbers.erase(numbers.begin());
    }
}

}  // namespace

// ---------------- LevelFilter ----------------

Result<LevelFilter> LevelFilter::parse(std::string_view directives) {
    // Directives are comma-separated: a bare level sets the default, "target=level" sets a limit
    // for one target. "info,a::b=debug" gives default Info and Debug for a::b. A later bare level
    // replaces an earlier one; one bad part fails the whole text.
    LevelFilter f;
    std::size_t pos = 0;
    while (pos <= directives.size()) {
        auto comma = directives.find(',', pos);
        auto part =
            directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        // Going one past the end finishes the loop after the last part. A trailing comma leaves
        // pos equal to the size, which gives one more, empty part that is skipped.
        pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            auto l = parse_level(part);
            if (!l) return fail(fmt::format("invalid filter directive `{}`", part));
            f.default_ = *l;
            continue;
        }
        auto target = part.substr(0, eq);
        // Blanks around '=' are not trimmed, so "a = info" is refused because " info" is no level.
        auto l = parse_level(part.substr(eq + 1));
        if (target.empty() || !l) return fail(fmt::format("invalid filter directive `{}`", part));
        f.targets_.emplace_back(std::string(target), *l);
    }
    // Longest target first: the first match is the most specific.
    std::stable_sort(f.targets_.begin(), f.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return f;
}

// Depends on the order parse left behind: with limits for "a" and "a::b", a record of "a::b::c"
// must meet "a::b" first. For a target listed twice, the stable sort keeps the first entry in
// front, and that one decides.
bool LevelFilter::enabled(LogLevel level, std::string_view target) const noexcept {
    for (const auto& [t, l] : targets_)
        if (target_matches(target, t)) return level <= l;
    return level <= default_;
}

// ---------------- process tag ----------------

std::string_view process_tag() noexcept {
    // In state 1 another thread is still filling g_tag, so the unknown tag is returned rather than
    // a half-written one.
    if (g_tag_state.load(std::memory_order_acquire) == 2) return g_tag;
    return kUnknownProcessTag;
}

const char* process_tag_cstr() noexcept {
    return g_tag_state.load(std::memory_order_acquire) == 2 ? g_tag : "[unknown:0]";
}

void set_process_tag(LogRole role) noexcept {
    int expected = 0;
    // The first caller moves 0 to 1 and writes the tag; later or concurrent calls return without
    // touching it, even with another role.
    if (!g_tag_state.compare_exchange_strong(expected, 1)) return;
    auto r = fmt::format_to_n(g_tag, sizeof(g_tag) - 1, "[{}:{}]", role == LogRole::Gui ? "gui" : "service",
                              static_cast<long>(::getpid()));
    // r.size is the untruncated length, so it can exceed the buffer; the terminator then goes into
    // the last byte. "[gui:1234]" has 10 characters and ends with a zero at index 10.
    g_tag[r.size < sizeof(g_tag) ? r.size : sizeof(g_tag) - 1] = '\0';
    g_tag_state.store(2, std::memory_order_release);
}

// ---------------- timestamps ----------------

namespace {
struct LocalParts {
    std::tm tm{};
    long micros = 0;
    long offset_s = 0;
};
LocalParts local_parts(SystemTime t) {
    LocalParts p;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    p.micros = static_cast<long>(us % 1'000'000);
    // Division rounds toward zero, so times before 1970 leave a negative rest. For -1 microsecond,
    // secs is 0 and micros -1; the correction makes them -1 and 999999.
    if (p.micros < 0) {
        p.micros += 1'000'000;
        --secs;
    }
    ::localtime_r(&secs, &p.tm);
    p.offset_s = p.tm.tm_gmtoff;
    return p;
}
std::string offset_text(long off) {
    // The sign is taken before the hours are split off, as an offset under one hour would lose it.
    // -16200 gives "-04:30" and -1800 gives "-00:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}
}  // namespace

std::string local_log_timestamp(SystemTime t) {
    auto p = local_parts(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                       p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.micros,
                       offset_text(p.offset_s));
}

// Milliseconds are cut, not rounded: 999999 microseconds print as 999, so the field stays at three
// digits and the second need not change.
std::string local_rfc3339_millis(SystemTime t) {
    auto p = local_parts(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                       p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.micros / 1000,
                       offset_text(p.offset_s));
}

// ---------------- line format ----------------

void append_escaped_record(std::string& out, std::string_view text) {
    append_log_text(out, text, "\\x");
}

// Makes one record per line of the text and drops a '\r' before the break. "a\n\nb" gives three
// records, the middle one empty, while a final line break adds no record.
void log_lines(LogLevel level, std::string_view target, const char* file, std::uint32_t line,
               std::string_view text) noexcept {
    if (!log_enabled(level, target)) return;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        auto piece = text.substr(at, nl - at);
        if (piece.ends_with('\r')) piece.remove_suffix(1);
        log_record(LogRecord{level, target, file, line, piece});
        at = nl + 1;
    }
}

// Appends the finished line to `out` and returns true. False means the record was held back by the
// throttle; `out` is then unchanged and the caller writes nothing.
bool format_log_line(std::string& out, const LogRecord& rec) {
    if (rec.target == kTagReaderTarget && rec.message.find("MPEG: Using bitrate") != std::string_view::npos) {
        // The exchange lets exactly one of several concurrent threads see false and print the
        // warning; the others are counted instead.
        if (g_bitrate_seen.exchange(true)) {
            g_bitrate_suppressed.fetch_add(1);
            return false;
        }
    }
    auto target = rec.target.empty() ? std::string_view("<unnamed>") : rec.target;
    auto file = rec.file.empty() ? std::string_view("<unnamed>") : detail::short_source_path(rec.file);
    fmt::format_to(std::back_inserter(out), "{} [{}] {} [", process_tag(),
                   local_log_timestamp(std::chrono::system_clock::now()), level_word(rec.level));
    // Target, path and message come from the caller and go through the escaping; the tag, time and
    // level are made here and are written directly.
    append_escaped_record(out, target);
    out += "] ";
    append_escaped_record(out, file);
    fmt::format_to(std::back_inserter(out), ":{}: ", rec.line);
    append_escaped_record(out, rec.message);
    out += '\n';
    return true;
}

// Cuts a path down to its earliest known root folder. "/w/engine/src/a.cpp" contains two roots,
// and the earlier gives "engine/src/a.cpp". Without a root the path is returned whole.
std::string_view detail::short_source_path(std::string_view file) noexcept {
    static constexpr std::string_view kRoots[] = {"src/", "engine/", "apps/", "tests/", "bench/"};
    std::size_t best = std::string_view::npos;
    for (auto root : kRoots) {
        for (std::size_t at = file.find(root); at != std::string_view::npos; at = file.find(root, at + 1)) {
            // A root counts only at the start of a folder name: the "src/" inside "mysrc/" is
            // passed over and the search goes on behind it.
            if (at == 0 || file[at - 1] == '/') {
                best = std::min(best, at);
                break;
            }
        }
    }
    return best == std::string_view::npos ? file : file.substr(best);
}

// ---------------- SharedLogFile ----------------

SharedLogFile::SharedLogFile(fs::path path, fs::path lock_path, NeedsRotation needs, Rotate rotate,
                             bool cut_short_appends)
    : path_(std::move(path)),
      lock_path_(std::move(lock_path)),
      needs_(std::move(needs)),
      rotate_(std::move(rotate)),
      cut_short_appends_(cut_short_appends) {}

SharedLogFile::~SharedLogFile() {
    close();
}

void SharedLogFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    // Both become -1, so a second close does nothing and a later open can start again.
    fd_ = lock_fd_ = -1;
}

// Replaces the log descriptor only. The lock descriptor stays open, so append keeps its lock
// across the switch to a new file. On failure fd_ is left at -1.
Status SharedLogFile::reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    // O_APPEND puts a write at the current end of the file, even when another process has added to
    // it since.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error(errno));
    fd_ = fd;
    return {};
}

// Does nothing when both descriptors are open. A lock file that could not be opened is no error
// here, and the next call tries it again.
Status SharedLogFile::open() {
    if (lock_fd_ < 0) {
        std::error_code ec;
        fs::create_directories(lock_path_.parent_path(), ec);
        lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd_ >= 0) return {};
    return reopen();
}

// Finds the current file under the lock, rotates it if needed and writes the bytes. A check that
// changes the file goes back to the top of the loop, so that the write follows a fresh look at the
// path. The caller must keep other threads out of this object meanwhile.
Status SharedLogFile::append(std::string_view bytes) {
    if (auto st = open(); !st) return st;
    // Without a lock file (unwritable folder) we still append, uncoordinated.
    auto lock = [&](int op) {
        if (lock_fd_ < 0) return;
        while (::flock(lock_fd_, op) != 0 && errno == EINTR) {
        }
    };
    // Cutting a short append back needs the file to ourselves: nobody else's
    // line may follow ours meanwhile.
    const int hold = cut_short_appends_ ? LOCK_EX : LOCK_SH;
    lock(hold);
    Status result;
    // The number of tries is bounded, so processes that keep rotating the file cannot hold this
    // call forever.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat at_path {
        }, held{};
        // An open descriptor follows its file through a rename, so a rotation by another process
        // would leave us writing to the old one. Comparing device and inode numbers shows whether
        // the path still names the file we hold.
        bool same = ::stat(path_.c_str(), &at_path) == 0 && ::fstat(fd_, &held) == 0 &&
                    at_path.st_dev == held.st_dev && at_path.st_ino == held.st_ino;
        if (!same) {
            // Moved aside or removed by another process: follow the path.
            if (auto st = reopen(); !st) {
                result = st;
                break;
            }
            continue;
        }
        if (needs_ && needs_(static_cast<std::uint64_t>(held.st_size), bytes.size())) {
            // Rotation needs the lock exclusively. Changing the lock mode may let another process
            // in between, so the file and its size are checked again before rotating; without
            // that, a freshly started file could be rotated too.
            lock(LOCK_EX);
            struct stat again {};
            if (::stat(path_.c_str(), &again) == 0 && again.st_dev == held.st_dev &&
                again.st_ino == held.st_ino &&
                needs_(static_cast<std::uint64_t>(again.st_size), bytes.size())) {
                if (rotate_) rotate_(path_);
                (void)reopen();
            }
            lock(hold);
            // The reopen after a rotation may have failed, leaving no descriptor; this is one more
            // try before giving up with its error.
            if (fd_ < 0) {
                if (auto st = reopen(); !st) {
                    result = st;
                    break;
                }
            }
            // Re-verify under the lock taken again: another rotation may have slipped in.
            if (attempt < 6) continue;
        }
        struct stat before {};
        // The size to return to on failure. If a file of 500 bytes takes 30 bytes of an 80-byte
        // line, it is cut back to 500.
        const bool cut = cut_short_appends_ && ::fstat(fd_, &before) == 0;
        if (const int err = write_all(fd_, bytes); err != 0) {
            // A part of a line (the disk full) would glue the next one to it.
            if (cut) (void)!::ftruncate(fd_, before.st_size);
            result = fail(os_error(err));
        }
        break;
    }
    // Reached on the error paths out of the loop too, so the lock is not kept after a failed
    // append.
    lock(LOCK_UN);
    return result;
}

// ---------------- the process logger ----------------

namespace detail {

bool text_log_enabled(LogLevel level, std::string_view target) noexcept {
    TextLogger* lg = g_logger.load(std::memory_order_acquire);
    // Before init_logging there is no filter, and records up to Info are let through to stderr.
    if (!lg) return level <= LogLevel::Info;
    return lg->filter.enabled(level, target);
}

void text_log_write(const LogRecord& rec) noexcept {
    try {
        TextLogger* lg = g_logger.load(std::memory_order_acquire);
        if (!text_log_enabled(rec.level, rec.target)) return;
        // The line is built before the mutex is taken, so other threads wait only for the append
        // and not for the formatting.
        std::string line;
        if (!format_log_line(line, rec)) return;
        if (!lg || !lg->file) {
            write_all(STDERR_FILENO, line);
            return;
        }
        Status st;
        {
            std::lock_guard lk(lg->mutex);
            st = lg->file->append(line);
        }
        // A line the file did not take goes to stderr whatever its level. The console copy is
        // limited to Info, so more detailed records stay in the file.
        if (!st || (lg->console_copy && rec.level <= LogLevel::Info)) write_all(STDERR_FILENO, line);
    } catch (...) {
        // A line the log cannot write is dropped: logging never fails its caller.
    }
}

}  // namespace detail

void init_logging(const fs::path& dir, std::string_view base, LogRole role, bool desktop,
                  const TextLogLimits& limits) noexcept {
    static std::once_flag once;
    try {
        // Later calls do nothing, even with another folder or role. If the lambda throws, the flag
        // stays unset and another call may run it again.
        std::call_once(once, [&] {
            std::error_code ec;
            fs::create_directories(dir, ec);
            // Must come before the first record, as format_log_line prints the tag at the start of
            // its line.
            set_process_tag(role);
            auto current = dir / fmt::format("{}_rCURRENT.log", base);

            auto lg = std::make_unique<TextLogger>();
            std::string failure;
            auto filter = LevelFilter::parse(kTextLogFilter);
            if (!filter) {
                // With an unreadable filter no file is opened; the failure text then selects the
                // console fallback below.
                failure = filter.error().text();
            } else {
                lg->filter = *filter;
                // Copied, like the base name and keep_rotated below, because the callbacks live in
                // the file object long after the arguments of this call are gone.
                const std::uint64_t cap = limits.rotate_bytes;
                // The lock is a separate file because rotation renames the log: a lock on the log
                // would move away with it, and processes opening the new one would not meet it.
                auto file = std::make_unique<SharedLogFile>(
                    current, dir / fmt::format(".{}.rotate.lock", base),
                    // Rotate before the line that would take the file past the cap,
                    // so no file exceeds it (a lone oversized line still gets written).
                    [cap](std::uint64_t size, std::size_t pending) {
                        // With a cap of 1000, a file of 990 bytes and a line of 20 rotate, as 1010
                        // is over. An empty file does not, whatever the line's length.
                        return size > 0 && size + pending > cap;
                    },
                    [b = std::string(base), keep = limits.keep_rotated](const fs::path& p) {
                        rotate_numbered(p, b, keep);
                    });
                // Opened now rather than at the first record, so that a failure is known while the
                // fallback can still be chosen.
                if (auto st = file->open(); !st)
                    failure = st.error().text();
                else
                    lg->file = std::move(file);
                lg->console_copy = desktop;
            }
            if (!failure.empty()) {
                lg->filter = *LevelFilter::parse("info");
                lg->file.reset();
            }
            // The logger is complete at this point. Threads read it without a lock, so later
            // changes to its filter or file pointer would race with them.
            g_logger.store(lg.release(), std::memory_order_release);  // lives for the process

            if (failure.empty()) {
                log_record(LogRecord{
                    LogLevel::Info, kLoggingTarget, __FILE__, 249,
                    fmt::format("[logging] rotating file logger → {}/{}_rCURRENT.log ({} MB cap, "
                                "{} rotated files)",
                                dir.string(), base, limits.rotate_bytes / 1'000'000, limits.keep_rotated)});
            }
            (void)boot_clock();
            install_engine_log_subscriber();
            if (!failure.empty()) {
                write_all(STDERR_FILENO,
                          fmt::format("[logging] rotating file logger init failed ({}), falling "
                                      "back to console logger\n",
                                      failure));
            }
        });
    } catch (...) {
        // The console logger set up before stays in use.
    }
}

// ---------------- paths and direct appends ----------------

fs::path current_text_log_path() {
    if (TextLogger* lg = g_logger.load(std::memory_order_acquire); lg && lg->file) return lg->file->path();
    return logs_dir() / fmt::format("{}_rCURRENT.log", kLogBaseName);
}

fs::path text_log_path() {
    return logs_dir() / fmt::format("{}.log", kLogBaseName);
}

// Opens the file itself, so it works without a logger; it applies no level filter, takes no lock
// and starts no rotation. The line carries the process tag but neither time nor level.
Status append_to_current_log(std::string_view text) noexcept {
    try {
        auto path = current_text_log_path();
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return fail(os_error(errno));
        std::string line = fmt::format("{} ", process_tag());
        append_escaped_record(line, text);
        line += '\n';
        // Tag, text and line break go out in one write, so that with O_APPEND another writer's
        // line does not land between them.
        ssize_t n = ::write(fd, line.data(), line.size());
        // Saved before the close, which may change errno.
        int err = errno;
        ::close(fd);
        if (n < 0) return fail(os_error(err));
        return {};
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void report_suppressed_tag_reader_warnings() noexcept {
    // Reads and clears the count in one step, so a warning counted at the same moment is kept for
    // the next report. Clearing g_bitrate_seen lets the next such warning be printed again.
    std::uint64_t count = g_bitrate_suppressed.exchange(0);
    g_bitrate_seen.store(false);
    if (count == 0) return;
    try {
        auto msg =
            fmt::format("{}MPEG: Using bitrate — {} additional identical warning(s) suppressed this session",
                        kTagReaderLogTag, count);
        if (log_enabled(LogLevel::Warn, kLoggingTarget))
            log_record(LogRecord{LogLevel::Warn, kLoggingTarget, __FILE__, 53, msg});
    } catch (...) {
        // The summary line is diagnostics only.
    }
}

// ---------------- file names ----------------

std::pair<std::uint32_t, std::uint32_t> log_file_rank(std::string_view name) noexcept {
    const std::string_view base = kLogBaseName;
    if (!name.starts_with(base)) return {2, 0};
    auto rest = name.substr(base.size());
    if (rest == "_rCURRENT.log") return {0, 0};
    if (rest == ".log") return {0, 1};
    if (rest.starts_with("_r") && rest.ends_with(".log") && rest.size() >= 6) {
        if (auto n = parse_int_plus<std::uint32_t>(rest.substr(2, rest.size() - 6))) return {1, *n};
    }
    return {2, 0};
}

namespace {
std::optional<std::string> utf8_file_name(const fs::directory_entry& entry) {
    try {
        auto u8 = entry.path().filename().u8string();
        std::string s(u8.begin(), u8.end());
        // Reject names that are not valid UTF-8.
        std::size_t i = 0;
        while (i < s.size()) {
            auto c = static_cast<unsigned char>(s[i]);
            // The top bits of the first byte give the length: C3 shifted by 5 is 6, so two bytes;
            // E2 shifted by 4 is 14, so three. A stray continuation byte gives 0 and the name is
            // refused.
            std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            if (len == 0 || i + len > s.size()) return std::nullopt;
            for (std::size_t k = 1; k < len; ++k)
                if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return std::nullopt;
            i += len;
        }
        return s;
    } catch (...) {
        // Inside the logger's rotation: a name it cannot read is skipped like an invalid one.
        return std::nullopt;
    }
}
}  // namespace

// Wider than list_text_log_files: the base name followed by anything that ends in ".log" passes.
// The entry's type is not checked.
std::optional<fs::path> is_connector_log_file(const fs::directory_entry& entry) {
    auto name = utf8_file_name(entry);
    if (!name || !name->starts_with(kLogBaseName) || !name->ends_with(".log")) return std::nullopt;
    return entry.path();
}

bool is_text_log_file(const fs::directory_entry& entry) {
    return is_connector_log_file(entry).has_value();
}

// Returns the live file first, then the plain one, then rotated files from the lowest number up.
// Names with "_r" but no number come last, in folder order.
std::vector<fs::path> list_text_log_files(const fs::path& dir) {
    std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // An error ends the loop without failing the call: a missing folder gives an empty list, and a
    // later error keeps the names found so far.
    for (; !ec && it != end; it.increment(ec)) {
        auto name = utf8_file_name(*it);
        if (!name || !name->ends_with(".log")) continue;
        if (*name != fmt::format("{}.log", kLogBaseName) &&
            !name->starts_with(fmt::format("{}_r", kLogBaseName)))
            continue;
        found.emplace_back(log_file_rank(*name), it->path());
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace velmora::core
