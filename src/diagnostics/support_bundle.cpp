/*
 * Collects a support report from disk and packs it as one text file in a zip. build_support_bundle
 * gathers named sections from the input, the logs and a few config files, sanitises and frames
 * them in order, and stops when the total cap is reached; write_support_bundle_zip then stores the
 * text. The log readers fill a LogTail with an error, a truncation mark or the kept text, and
 * render_log_tail turns it into a section body. Log and config files are opened through OwnFile,
 * and what is left out is listed in the notes.
 */
#include "diagnostics/support_bundle.hpp"

#include <zip.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "context/application_context.hpp"
#include "core/ascii.hpp"
#include "core/build_info.hpp"
#include "core/diagnostic_log.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/machine_id.hpp"
#include "core/paths.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "core/text_log.hpp"
#include "core/utf8.hpp"
#include "diagnostics/fleet_report.hpp"
#include "diagnostics/own_file.hpp"

namespace velmora::diagnostics {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view kGuiTag = "[gui:";
constexpr std::string_view kServiceTag = "[service:";

// The views point into text, which must outlive them. Empty lines are kept and a final newline
// adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            if (start < text.size()) out.push_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = nl + 1;
    }
    if (!out.empty() && !out.back().empty() && out.back().back() == '\r') out.back().remove_suffix(1);
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)" to whole seconds since the epoch.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    // The shortest form is 19 characters and a Z, so this also makes sure the fixed positions read
    // below exist.
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        s[13] != ':' || s[16] != ':')
        return std::nullopt;
    auto y = core::parse_int<int>(s.substr(0, 4));
    auto mo = core::parse_int<unsigned>(s.substr(5, 2));
    auto d = core::parse_int<unsigned>(s.substr(8, 2));
    auto h = core::parse_int<int>(s.substr(11, 2));
    auto mi = core::parse_int<int>(s.substr(14, 2));
    auto se = core::parse_int<int>(s.substr(17, 2));
    if (!y || !mo || !d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    year_month_day ymd{year{*y}, month{*mo}, day{*d}};
    if (!ymd.ok()) return std::nullopt;
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
        if (digits == 0) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        auto oh = core::parse_int<int>(s.substr(i + 1, 2));
        auto om = core::parse_int<int>(s.substr(i + 4, 2));
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    auto secs = sys_days{ymd}.time_since_epoch().count() * 86400LL + *h * 3600 + *mi * 60 + *se;
    // A zone east of UTC is ahead, so its offset is taken off: 2024-01-01T00:00:00+02:00 is
    // 1704067200 - 7200 = 1704060000.
    return secs - offset;
}

// Local "%Y-%m-%d %H:%M:%S" to seconds; none when unparsable, ambiguous or
// skipped by a clock change.
std::optional<std::int64_t> parse_local_19(std::string_view s) {
    std::tm tm{};
    std::string text(s);
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end || *end != '\0') return std::nullopt;
    std::optional<std::int64_t> found;
    // Tries the time as standard and as daylight time and keeps an answer only when converting it
    // back gives the same fields. A time skipped by a clock change comes back shifted and drops
    // out; in an hour that runs twice both tries succeed with different results, and the function
    // gives none.
    for (int dst : {0, 1}) {
        std::tm probe = tm;
        probe.tm_isdst = dst;
        std::time_t t = std::mktime(&probe);
        if (t == static_cast<std::time_t>(-1)) continue;
        std::tm back{};
        localtime_r(&t, &back);
        if (back.tm_year != tm.tm_year || back.tm_mon != tm.tm_mon || back.tm_mday != tm.tm_mday ||
            back.tm_hour != tm.tm_hour || back.tm_min != tm.tm_min || back.tm_sec != tm.tm_sec ||
            back.tm_isdst != dst)
            continue;
        if (found && *found != t) return std::nullopt;  // ambiguous
        found = t;
    }
    return found;
}

// UTF-8 continuation bytes have the form 10xxxxxx: in "é", bytes C3 A9, index 1 is A9 and A9 & C0
// is 80, so a cut there would split the character. The end of the text counts as a boundary.
bool is_char_boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::string utc_now(std::string_view fmt_text) {
    auto t = system_clock::to_time_t(system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, std::string(fmt_text).c_str(), &tm);
    return buf;
}

std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto s = fs::is_directory(p, ec) ? 0 : fs::file_size(p, ec);
    // On an error file_size returns the largest possible number, so ec has to be tested before the
    // size is used.
    return ec ? 0 : s;
}

bool excluded_name(const fs::directory_entry& e, std::string_view name) {
    if (name.empty()) return false;
    const std::string lower = core::ascii_lower(name);
    for (std::string_view suf : {".sqlite", ".sqlite-wal", ".sqlite-shm", ".dmp", ".minidump"})
        if (lower.ends_with(suf)) return true;
    for (std::string_view exact : {"thumbs", "auth.json", "auth_token", "cover_cache", "cloudflared"})
        if (name == exact) return true;
    std::error_code ec;
    return name == "local-core" && e.is_directory(ec);
}

// Adds a note for each entry of this one folder that excluded_name picks; subfolders are not
// entered and no file is opened. A folder that cannot be read adds nothing.
void exclusion_scan(const fs::path& dir, std::vector<std::string>& notes) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    // Directory order is unspecified; sorting by path gives the same manifest for the same files.
    std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path(); });
    for (const auto& e : entries) {
        auto raw = e.path().filename().string();
        std::string name = core::utf8_lossy(raw) == raw ? raw : std::string();
        if (!excluded_name(e, name)) continue;
        std::error_code dec;
        bool dir_entry = e.is_directory(dec);
        notes.push_back(fmt::format("{} ({}, {} bytes) at {}: excluded", name,
                                    dir_entry ? "directory" : "file", size_or_zero(e.path()),
                                    e.path().string()));
    }
}

// Filters a tail that read_log_window has already limited by size and age, so service lines older
// than that window are not found. An error passes through unchanged; with no match kept_bytes is
// left alone, because the placeholder is not log text.
LogTail service_filter(const LogTail& tail) {
    if (tail.error) return tail;
    std::vector<std::string> kept;
    for (auto line : split_lines(tail.content))
        if (line.find(kServiceTag) != std::string_view::npos) kept.emplace_back(line);
    LogTail out{.file_size = tail.file_size, .truncated = tail.truncated};
    if (kept.empty()) {
        out.content = fmt::format("(no lines matching {} in tail window)", kServiceTag);
    } else {
        out.content = join(kept, "\n");
        out.kept_bytes = out.content.size();
    }
    return out;
}

// Present as a directory entry, a link included (fs::exists follows links).
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string scan_config_files(const fs::path& support, std::vector<std::string>& notes) {
    std::vector<std::string> entries;
    for (std::string_view name : {"library_sources.json", "auto_update_enabled", "daemon_installed"}) {
        auto path = support / name;
        if (!present(path)) {
            notes.push_back(fmt::format("config {}: not present at {}", name, path.string()));
            continue;
        }
        auto file = OwnFile::open(path);
        if (!file && is_excluded_file_error(file.error())) {
            notes.push_back(
                fmt::format("config {}: excluded at {} ({})", name, path.string(), file.error().text()));
            continue;
        }
        // An open failure is carried into the same result as a read failure, so both appear as
        // "(read failed: …)" in the section.
        auto text = file ? file->read_all() : core::Result<std::string>(std::unexpected(file.error()));
        if (text)
            entries.push_back(fmt::format("--- {} ---\n{}", name, core::utf8_lossy(*text)));
        else
            entries.push_back(fmt::format("--- {} ---\n(read failed: {})", name, text.error().message));
    }
    // Credentials are never opened; only their presence is noted.
    for (std::string_view name : {"auth.json", "auth_token"}) {
        if (present(support / name))
            notes.push_back(fmt::format("config {}: excluded at {} (contains credentials)", name,
                                        (support / name).string()));
    }
    return entries.empty() ? std::string("(no sanitized config files found)") : join(entries, "\n\n");
}

}  // namespace

namespace {

// Asked before open_log so that a missing log reads as "file not found" and not as an open error.
bool exists_or_note(const fs::path& path, LogTail& tail) {
    if (present(path)) return true;
    tail.error = fmt::format("file not found: {}", path.string());
    return false;
}

// The log opened for reading, or the tail's error: a link or another
// user's file is left out as excluded.
std::optional<OwnFile> open_log(const fs::path& path, LogTail& tail) {
    auto file = OwnFile::open(path);
    if (file) return std::move(*file);
    tail.error = is_excluded_file_error(file.error()) ? fmt::format("excluded ({})", file.error().text())
                                                      : fmt::format("open error: {}", file.error().text());
    return std::nullopt;
}

}  // namespace

// diagnostic_log is the one file whose tail goes into the bundle; diagnostic_logs is the list
// gather_support_log_snippet reads, and the bundle only notes its other entries.
BundleSources default_bundle_sources() {
    BundleSources s;
    s.support_dir = core::support_dir();
    s.logs_dir = core::logs_dir();
    s.diagnostic_log = core::diagnostic_log_path();
    s.diagnostic_logs = core::diagnostic_log_files();
    s.machine_id = core::get_or_create_machine_id();
    s.capability_text = std::string(context::default_capability_text());
    return s;
}

SysSeconds recency_cutoff(system_clock::time_point now) {
    auto s = floor<seconds>(now);
    // With a clock set close to 1970 the difference would be negative; the cutoff then is the
    // epoch itself, and lines dated from there on are kept.
    return s.time_since_epoch().count() < kRecencySeconds ? SysSeconds{} : s - seconds{kRecencySeconds};
}

std::string frame_section(std::string_view name, std::string_view content,
                          std::optional<std::string_view> note) {
    std::string out =
        note ? fmt::format("=== BEGIN {} ({}) ===\n", name, *note) : fmt::format("=== BEGIN {} ===\n", name);
    out += content;
    out += fmt::format("\n=== END {} ===\n\n", name);
    return out;
}

// Decides in favour of keeping: a line goes only when its time can be read and lies before the
// cutoff, so stack traces and other lines without a time stay. A JSON line is judged by a readable
// ts; otherwise the first 19 characters are tried as local time.
bool line_is_recent(std::string_view line, SysSeconds cutoff) {
    const auto cut = cutoff.time_since_epoch().count();
    if (auto j = core::parse_json(line); j && j->is_object()) {
        auto it = j->find("ts");
        if (it != j->end() && it->is_string())
            if (auto secs = parse_rfc3339(it->get<std::string>())) return *secs < 0 || *secs >= cut;
    }
    auto t = core::trim(line);
    if (t.size() < 19 || !is_char_boundary(t, 19)) return true;
    auto local = parse_local_19(t.substr(0, 19));
    return !local || *local >= cut;
}

// dropped may be null and is only ever set to true, so the caller clears it first. The result has
// no final newline.
std::string keep_recent_lines(std::string_view text, SysSeconds cutoff, bool* dropped) {
    std::vector<std::string> kept;
    for (auto line : split_lines(text)) {
        if (line_is_recent(line, cutoff))
            kept.emplace_back(line);
        else if (dropped)
            *dropped = true;
    }
    return join(kept, "\n");
}

// The window counts raw bytes of the file, before old lines are dropped: with 1000 bytes and a
// window of 400, reading starts at offset 600 and kept_bytes may end up well below 400.
LogTail read_log_window(const fs::path& path, std::uint64_t window) {
    LogTail tail;
    if (!exists_or_note(path, tail)) return tail;
    auto file = open_log(path, tail);
    if (!file) return tail;
    const auto size = file->size();
    tail.file_size = size;
    if (size == 0) return tail;
    auto cutoff = recency_cutoff(system_clock::now());
    auto n = std::min(size, window);
    auto raw = file->read_at(size - n, n);
    if (!raw) {
        tail.error = "read failed";
        return tail;
    }
    auto text = core::utf8_lossy(*raw);
    // The window most likely begins inside a line, so the text up to the first newline goes;
    // without a newline the part is kept.
    if (size > window)
        if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    bool dropped = false;
    tail.content = keep_recent_lines(text, cutoff, &dropped);
    tail.kept_bytes = tail.content.size();
    tail.truncated = size > window || dropped;
    return tail;
}

// Reads the file backwards in chunks and keeps recent lines with the tag until they fill the
// window. Unlike in read_log_window, the window counts kept lines and not raw bytes, so tagged
// lines are found even behind a long run of others. With 250 bytes and a chunk of 100 the reads
// cover 150–249, 50–149 and 0–49. chunk must not be 0, or position would not move.
LogTail reverse_tagged_scan(const fs::path& path, std::string_view tag, std::uint64_t window,
                            std::uint64_t chunk) {
    LogTail tail;
    if (!exists_or_note(path, tail)) return tail;
    auto file = open_log(path, tail);
    if (!file) return tail;
    const auto size = file->size();
    std::vector<std::string> lines;
    if (size > 0) {
        auto cutoff = recency_cutoff(system_clock::now());
        tail.truncated = size > window;
        std::uint64_t collected = 0, position = size;
        // The start of a line cut by the boundary with the chunk read before
        // (which lies later in the file); joined with its head from this one.
        std::string carry;
        // The line being read is longer than the window, so it can never be
        // kept: its bytes are passed over instead of carried (an active log
        // that ends in a run of NUL bytes after a crash).
        bool overlong = false;
        bool stop = false;
        // Lines arrive newest first, each charged with one byte for its newline. The first that
        // does not fit ends the scan, so no older line is kept past a gap: with a window of 10, a
        // line of 6 takes 7, and one of 4 would bring it to 12.
        auto take = [&](std::string_view line) {
            if (line.find(tag) == std::string_view::npos || !line_is_recent(line, cutoff)) return;
            if (collected + line.size() + 1 > window) {
                tail.truncated = true;
                stop = true;
                return;
            }
            lines.emplace_back(line);
            collected += line.size() + 1;
        };
        auto drop_if_overlong = [&] {
            if (carry.size() <= window) return;
            carry.clear();
            overlong = tail.truncated = true;
        };
        while (position > 0 && collected < window && !stop) {
            auto n = std::min(position, chunk);
            auto read = file->read_at(position - n, n);
            if (!read) break;
            position -= n;
            std::string raw = std::move(*read);
            if (overlong) {
                // Only what lies before the long line's start is read on.
                auto last = raw.rfind('\n');
                if (last == std::string::npos) continue;
                // Drops the newline and the head of the long line after it; what is left ends with
                // a whole line.
                raw.resize(last);
                overlong = false;
            } else {
                // This chunk lies before the carried piece in the file, so the piece goes behind
                // it: "[gui:1] he" and "llo" become one line again.
                raw += carry;
                carry.clear();
            }
            std::string_view body = raw;
            // The first line of the chunk may have begun earlier in the file, so it is carried on
            // to the next read; at position 0 it is whole.
            if (position > 0) {
                auto nl = body.find('\n');
                if (nl == std::string_view::npos) {
                    carry = std::move(raw);  // one long line spans the whole chunk
                    drop_if_overlong();
                    continue;
                }
                carry.assign(body.substr(0, nl));
                drop_if_overlong();
                body.remove_prefix(nl + 1);
            }
            // Converted only after the cut at a newline, because a character split between two
            // chunks would otherwise turn into replacement characters.
            auto text = core::utf8_lossy(body);
            auto parts = split_lines(text);
            for (auto it = parts.rbegin(); it != parts.rend() && !stop; ++it) take(*it);
        }
        if (!carry.empty() && position == 0 && !stop) take(core::utf8_lossy(carry));
        tail.kept_bytes = collected;
    }
    tail.file_size = size;
    std::ranges::reverse(lines);
    tail.content = lines.empty() ? fmt::format("(no lines matching {} in log file)", tag) : join(lines, "\n");
    return tail;
}

std::string render_log_tail(const LogTail& tail) {
    if (tail.error) return fmt::format("(skipped: {})", *tail.error);
    if (tail.truncated)
        return fmt::format("TRUNCATED: last {} of {} bytes\n", tail.kept_bytes, tail.file_size) +
               tail.content;
    return tail.content;
}

std::string machine_id_hash(std::string_view machine_id) {
    auto d = core::sha256({reinterpret_cast<const std::uint8_t*>(machine_id.data()), machine_id.size()});
    // The header and the file name carry this in place of the id: "m" and 16 hex digits, the first
    // 8 bytes of the SHA-256.
    return "m" + core::to_hex(d).substr(0, 16);
}

// The order in which sections are added is their order in the text, and it decides what is lost:
// once the cap is reached the rest is left out. The exclusion scans run before MANIFEST because
// that section is joined from the notes.
SupportBundle build_support_bundle(const SupportBundleInput& input, const BundleSources& src) {
    SupportBundle b;
    const auto hash = machine_id_hash(src.machine_id);
    const auto export_time = utc_now("%Y-%m-%dT%H:%M:%SZ");
    b.file_name = fmt::format("velmora-diagnostics-{}-{}.log", hash, utc_now("%Y%m%d-%H%M%SZ"));

    std::vector<std::pair<std::string, std::string>> sections;
    sections.emplace_back(
        "HEADER",
        fmt::format("export_time_utc: {}\ngui_version: {}\nservice_daemon_version: {}\nversions_match: {}\n"
                    "heal_rung_used: {}\nheal_outcome: {}\nos: {}\narch: {}\nmachine_id_hash: {}\n"
                    "system_uptime: unknown\nbuild_timestamp: {}\ngit_sha: {}\n",
                    export_time, input.gui_version, input.service_version,
                    input.versions_match ? "true" : "false", input.heal_rung_used, input.heal_outcome,
                    core::kOsName, host_arch(), hash, core::build_timestamp(), core::build_revision()));
    exclusion_scan(src.support_dir, b.notes);
    exclusion_scan(src.logs_dir, b.notes);

    auto curated = read_log_window(src.diagnostic_log, src.window);
    for (const auto& p : src.diagnostic_logs) {
        std::error_code ec;
        auto size = fs::file_size(p, ec);
        if (p != src.diagnostic_log && !ec)
            b.notes.push_back(
                fmt::format("curated log {} ({} bytes): excluded — tail cap applies to current file only",
                            p.string(), size));
    }

    const auto current = src.logs_dir / (std::string(core::kLogBaseName) + "_rCURRENT.log");
    const auto legacy = src.logs_dir / (std::string(core::kLogBaseName) + ".log");
    std::error_code ec;
    LogTail gui, service;
    // present also accepts a link, so a linked current log is chosen and then reported as
    // excluded, and the older name is not read in its place.
    fs::path active = present(current) ? current : present(legacy) ? legacy : fs::path();
    if (active.empty()) {
        b.notes.push_back(
            fmt::format("connector log: no active log at {} or {}", current.string(), legacy.string()));
        gui.content = service.content = "(no connector log file)";
    } else {
        auto tail = read_log_window(active, src.window);
        if (fs::is_directory(src.logs_dir, ec))
            for (fs::directory_iterator it(src.logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
                auto name = it->path().filename().string();
                if (!name.starts_with(core::kLogBaseName) || !name.ends_with(".log") || it->path() == current)
                    continue;
                std::error_code sec;
                auto size = fs::file_size(it->path(), sec);
                if (sec) continue;
                auto shown =
                    core::utf8_lossy(it->path().string()) == it->path().string() ? it->path().string() : "?";
                b.notes.push_back(
                    fmt::format("connector log {} ({} bytes): excluded — tail cap applies to active log only",
                                shown, size));
            }
        gui = reverse_tagged_scan(active, kGuiTag, src.window, src.chunk);
        service = service_filter(tail);
    }
    sections.emplace_back("MANIFEST", join(b.notes, "\n"));
    sections.emplace_back("CURATED DIAGNOSTIC JSONL TAIL", render_log_tail(curated));
    sections.emplace_back("GUI LOG TAIL", render_log_tail(gui));
    sections.emplace_back("SERVICE LOG TAIL", render_log_tail(service));
    sections.emplace_back("HEALTH SNAPSHOT", input.health_snapshot);
    sections.emplace_back("SCAN STATE SUMMARY", src.scan_state ? src.scan_state() : std::string("{}"));
    sections.emplace_back("RENDERER DEVICE LIST", core::trim(input.renderer_snapshot).empty()
                                                      ? std::string("(no renderer snapshot available)")
                                                      : input.renderer_snapshot);
    std::size_t allows = 0;
    // Counts the quoted names that begin with allow- without parsing the JSON; the search goes on
    // one character past the start of each hit.
    for (auto pos = src.capability_text.find("\"allow-"); pos != std::string::npos;
         pos = src.capability_text.find("\"allow-", pos + 1))
        ++allows;
    sections.emplace_back(
        "CAPABILITY ACL SUMMARY",
        fmt::format(
            "capabilities_file: default.json\nallow_permission_entries: {}\nnote: full ACL schema ships in "
            "the app bundle; this summary lists entry count only.\n",
            allows));
    sections.emplace_back("CONFIG SANITIZED", scan_config_files(src.support_dir, b.notes));

    std::size_t remaining = src.total_cap;
    for (const auto& [name, content] : sections) {
        // The logs escaped what a device named itself with; the JSON
        // sections (the device list) get the same for the controls JSON
        // lets stand.
        std::string clean;
        core::append_log_text(clean, core::sanitize_config_text(content), {});
        auto framed = frame_section(name, clean, std::nullopt);
        if (framed.size() <= remaining) {
            b.text += framed;
            b.section_bytes.emplace_back(name, framed.size());
            remaining -= framed.size();
            continue;
        }
        framed =
            frame_section(name, clean, fmt::format("TRUNCATED: export total cap {} bytes", kExportTotalCap));
        // With 500 bytes remaining and a framed section of 800, 500 are written, or up to three
        // fewer when the cut would split a character. The cut falls at the end, so the note sits
        // in the BEGIN line.
        auto write = std::min(remaining, framed.size());
        while (write > 0 && !is_char_boundary(framed, write)) --write;
        b.text.append(framed, 0, write);
        b.section_bytes.emplace_back(name, write);
        b.notes.push_back(fmt::format("section {}: truncated at export total cap ({} of {} bytes written)",
                                      name, write, framed.size()));
        // Later sections are not tried, even short ones that would fit in what is left; they have
        // no entry in section_bytes.
        break;
    }
    return b;
}

core::Status write_support_bundle_zip(const fs::path& path, const SupportBundle& bundle) {
    int err = 0;
    // An archive already at this path is replaced. libzip writes the file only in zip_close, so
    // the steps before it leave the path alone.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return core::fail("create zip: " + msg);
    }
    // The message belongs to z and has to be copied before zip_discard frees it.
    auto fail_with = [z](std::string_view what) {
        std::string msg = zip_strerror(z);
        zip_discard(z);
        return core::fail(std::string(what) + msg);
    };
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
    // zip_close, so bundle must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(z, bundle.text.data(), bundle.text.size(), 0);
    if (!data) return fail_with("zip start_file: ");
    auto idx = zip_file_add(z, bundle.file_name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        // The archive takes over the source only when zip_file_add succeeds; after a failure it is
        // still ours to free.
        zip_source_free(data);
        return fail_with("zip start_file: ");
    }
    auto ui = static_cast<zip_uint64_t>(idx);
    std::time_t now = std::time(nullptr);
    // Without a clock the entry is dated 1 January 1980, the earliest date the zip format holds;
    // tm_year counts from 1900.
    if (now == static_cast<std::time_t>(-1)) {
        std::tm tm{};
        tm.tm_year = 80;
        tm.tm_mday = 1;
        now = std::mktime(&tm);
    }
    if (zip_set_file_compression(z, ui, ZIP_CM_DEFLATE, 6) < 0 ||
        zip_file_set_external_attributes(z, ui, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) < 0 ||
        zip_file_set_mtime(z, ui, now, 0) < 0)
        return fail_with("zip start_file: ");
    // A failed zip_close leaves z open, so fail_with can still read its error and discard it.
    if (zip_close(z) < 0) return fail_with("zip finish: ");
    return {};
}

}  // namespace velmora::diagnostics
