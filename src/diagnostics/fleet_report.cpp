/*
 * Builds the text of a fleet report: one JSON snapshot line, then the structured diagnostic log,
 * then chosen lines of the newest text logs, separated by newlines and held under a byte budget.
 * build_fleet_report_body drives the rest: log lines are sanitised as they are read, and joining
 * comes last because it may reorder or drop lines. The level and category filters parse each
 * finished line again, so they depend on the JSON keys written here. The one object with lasting
 * state is the per-device incident counter, which guards its map with its own mutex.
 */
#include "diagnostics/fleet_report.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <deque>
#include <fstream>

#include "core/diagnostic_log.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process_exit.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "core/text_log.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "diagnostics/support_bundle.hpp"

namespace velmora::diagnostics {
namespace fs = std::filesystem;

// Both versions are the one this binary was built with, so they match by construction. The heal
// fields keep the struct's defaults, rung 0 and "healed".
FleetVersionState service_fleet_version_state() {
    FleetVersionState v;
    v.connector_version = std::string(core::kVelmoraVersion);
    v.service_version = v.connector_version;
    v.versions_match = true;
    return v;
}

// An empty uid is ignored, so the map never gets a blank key. A new uid starts at 0, which makes
// its first count 1.
void IncidentUidCounts::count(std::string_view uid) {
    if (uid.empty()) return;
    std::lock_guard lk(mutex_);
    ++counts_[std::string(uid)];
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// counting.
std::map<std::string, std::uint64_t> IncidentUidCounts::snapshot() const {
    std::lock_guard lk(mutex_);
    return counts_;
}

// Steps from lead byte to lead byte and takes each character's length from its first byte, so no
// character is split. For "é!" and n = 1 the byte 0xC3 gives cut = 2 and the result is "é". The
// text must be valid UTF-8: a stray continuation byte would be read as the start of a two-byte
// character.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t cut = 0;
    for (std::size_t chars = 0; cut < text.size() && chars < n; ++chars) {
        const auto c = static_cast<unsigned char>(text[cut]);
        cut += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    // A sequence that breaks off at the end of the text can push cut past its size, hence the
    // clamp.
    return std::string(text.substr(0, std::min(cut, text.size())));
}

// Gives "unknown" when uname fails, so the snapshot still gets a string.
std::string host_arch() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

// Calling an empty std::function throws, so each provider in facts is tested before its call. Some
// keys are left out when there is nothing to tell and others get a default; keep that difference
// when adding one.
std::string build_fleet_snapshot(const FleetHostInfo& host, const FleetVersionState& v,
                                 const FleetFacts& facts,
                                 const std::map<std::string, std::uint64_t>& incidents,
                                 core::SystemTime now) {
    // core::Json keeps keys sorted, nested objects included.
    core::Json d = core::Json::object();
    d["connector_version"] = v.connector_version;
    d["gui_version"] = v.connector_version;
    d["service_version"] = v.service_version;
    d["versions_match"] = v.versions_match;
    d["gui_service_version_mismatch"] = !v.versions_match;
    d["heal_rung_used"] = v.heal_rung_used;
    d["heal_outcome"] = v.heal_outcome;
    d["platform"] = host.platform;
    d["arch"] = host.arch;
    d["primary_lan_ip"] = host.primary_lan_ip;
    d["proxy_port"] = host.proxy_port;
    // Only the hash of the machine id goes into this line, not the id.
    d["machine_id_hash"] = machine_id_hash(host.machine_id);
    if (auto last = core::last_exit_reason()) {
        d["exit_reason_last"] = last->first;
        d["exit_detail_last"] = last->second;
    }
    // An empty map leaves the key out instead of writing {}.
    if (auto counts = core::exit_reason_counts(); !counts.empty()) d["exit_reason_counts"] = counts;
    if (facts.webview_reload_counts)
        if (auto counts = facts.webview_reload_counts(); !counts.empty())
            d["webview_reload_cause_counts"] = counts;
    d["webview_reload_session_total"] =
        facts.webview_reload_session_total ? facts.webview_reload_session_total() : 0;
    // The four scan keys appear together or not at all; a missing provider and a missing scan look
    // the same.
    if (facts.scan)
        if (auto s = facts.scan()) {
            d["scan_post_scan_gated_unstable"] = s->post_scan_gated_unstable;
            d["scan_reconciliation_delta"] = s->reconciliation_delta;
            d["scan_parallel_workers"] = s->parallel_workers;
            d["scan_set_aside_count"] = s->set_aside_count;
        }
    if (!incidents.empty()) d["exclusive_init_failed_debounced_total"] = incidents;
    // Zero and a missing provider both leave the key out.
    if (auto n = facts.auth_reauth_required_count ? facts.auth_reauth_required_count() : 0; n != 0)
        d["auth_reauth_required_count"] = n;
    d["auth_health_status"] = facts.auth_health_status ? facts.auth_health_status() : std::string("healthy");
    // Without a marker the key is still written, as null, unlike the counters that are omitted.
    auto marker = facts.firewall_install_marker ? facts.firewall_install_marker() : std::nullopt;
    d["firewall_install_verified"] = marker ? core::Json(*marker) : core::Json(nullptr);
    d["firewall_rule_present"] = facts.firewall_rule_present ? facts.firewall_rule_present() : false;

    core::Json line = core::Json::object();
    line["cat"] = "meta";
    line["data"] = std::move(d);
    line["level"] = "info";
    line["msg"] = "fleet snapshot";
    line["ts"] = core::local_rfc3339_millis(now);
    return core::dump_compact(line);
}

namespace {
// utf8_lossy replaces malformed bytes, so its result equals the input only if nothing had to be
// replaced.
bool valid_utf8(std::string_view s) {
    return core::utf8_lossy(s) == s;
}

// Walks the tree depth first and rewrites strings in place. Object keys, numbers, booleans and
// null stay as they are.
void sanitize_values(core::Json& j) {
    if (j.is_string()) {
        j = core::sanitize_fleet_log_line(j.get_ref<const std::string&>());
    } else if (j.is_object() || j.is_array()) {
        for (auto& v : j) sanitize_values(v);
    }
}

// Changes ASCII letters only: the bytes of multi-byte characters lie outside A to Z and pass
// through, whatever the locale.
std::string ascii_lower(std::string_view line) {
    std::string lower(line);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The marks are searched in the lowercased line, so a new mark must be written in lower case or it
// can never match. " error" and " warn" need the space before them: "[x] Error" is picked, while a
// line that merely begins with "Error" is not. "[raat" has no closing bracket and so takes any tag
// that begins that way.
bool selected_text_line(std::string_view line) {
    static constexpr std::string_view kMarks[] = {" error",
                                                  " warn",
                                                  "[proxy]",
                                                  "[daemon]",
                                                  "[tunnel]",
                                                  "[scanner]",
                                                  "[service]",
                                                  "[updater]",
                                                  "[exit]",
                                                  "[webview] reload",
                                                  "[auth] health_transition",
                                                  "[daccapability]",
                                                  "soap",
                                                  "[raat"};
    const std::string lower = ascii_lower(line);
    return std::any_of(std::begin(kMarks), std::end(kMarks),
                       [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// Error is tested before warn, so "warn: last error 5" gets the level error. ts is the time of the
// report, as the line's own time is not parsed.
std::string text_line_object(std::string_view line, core::SystemTime now) {
    const std::string lower = ascii_lower(line);
    core::Json o = core::Json::object();
    o["cat"] = "raw";
    o["level"] = lower.find("error") != std::string::npos  ? "error"
                 : lower.find("warn") != std::string::npos ? "warn"
                                                           : "info";
    o["msg"] = core::sanitize_fleet_log_line(first_chars(line, kFleetTextLogLineChars));
    o["ts"] = core::local_rfc3339_millis(now);
    return core::dump_compact(o);
}

template <class Pred>
std::vector<std::string> pick(const std::vector<std::string>& lines, Pred pred) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (pred(l)) out.push_back(l);
    return out;
}

// "cat" wins over "category" when both exist, even if its value is not a string, which then gives
// false. Text that is not JSON gives false without an exception.
bool playback_category(std::string_view line) {
    auto j = core::Json::parse(line, nullptr, false);
    if (!j.is_object()) return false;
    const auto it = j.contains("cat") ? j.find("cat") : j.find("category");
    if (it == j.end() || !it->is_string()) return false;
    const auto& c = it->get_ref<const std::string&>();
    return c == "playback" || c == "js:playback";
}
}  // namespace

// Anything but a JSON object, arrays and bare numbers included, is sanitised as plain text. An
// object is changed value by value and written out again, so a replacement cannot break its
// quoting.
std::string sanitize_fleet_json_line(std::string_view line) {
    auto j = core::Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return core::sanitize_fleet_log_line(line);
    try {
        sanitize_values(j);
        return core::dump_compact(j);
    } catch (...) {
        // The line may hold secrets until sanitised: it is left out whole, as the text sanitizer does.
        VLOG_DEBUG("velmora_connector_core::fleet_report",
                   "[FleetDiag] structured log line sanitize threw; line omitted");
        return "[log line omitted]";
    }
}

// Keeps the order of the files given. One that is absent, unreadable or not wholly valid UTF-8 is
// skipped as a whole, and the others are still read.
std::vector<std::string> read_diagnostic_log_lines(const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const auto& path : files) {
        std::error_code ec;
        if (!fs::exists(path, ec) || ec) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (in.bad() || !valid_utf8(text)) continue;
        std::size_t start = 0;
        while (start < text.size()) {
            // A last line without a newline ends at the text's size; start then becomes size + 1
            // and ends the loop. For "a\n\nb" the ranges are 0-1, 2-2 and 3-4, and the empty one
            // is dropped.
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (auto t = core::trim(std::string_view(text).substr(start, end - start)); !t.empty())
                out.push_back(sanitize_fleet_json_line(t));
            start = end + 1;
        }
    }
    return out;
}

std::vector<std::string> collect_text_log_lines(const fs::path& logs_dir, std::size_t max_lines,
                                                core::SystemTime now) {
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    fs::directory_iterator it(logs_dir, ec);
    if (ec) return {};
    for (const auto& e : it) {
        if (!core::is_text_log_file(e)) continue;
        std::error_code tec;
        auto t = e.last_write_time(tec);
        // A file whose time cannot be read sorts as the oldest, so files with a known time are
        // preferred to it.
        files.emplace_back(tec ? fs::file_time_type::min() : t, e.path());
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    if (files.size() > 2) files.resize(2);

    // Newest file first; within a file the last matches are the newest.
    std::vector<std::deque<std::string>> picked;
    // The quota is spent on the newest file first: with max_lines 400 and 150 matches there, the
    // older file may add 250.
    std::size_t remaining = max_lines;
    for (const auto& [time, path] : files) {
        std::deque<std::string> keep;
        if (remaining > 0) {
            std::ifstream in(path, std::ios::binary);
            std::string line;
            while (in && std::getline(in, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // A malformed line ends the reading of this file, but the matches kept before it
                // stay.
                if (!valid_utf8(line)) break;
                if (!selected_text_line(line)) continue;
                keep.push_back(line);
                // Dropping the front keeps the last matches and limits the stored lines to the
                // quota, however long the file is.
                if (keep.size() > remaining) keep.pop_front();
            }
            remaining -= keep.size();
        }
        picked.push_back(std::move(keep));
    }
    std::vector<std::string> out;
    // The files were picked newest first, so walking them backwards puts the oldest lines first.
    for (auto f = picked.rbegin(); f != picked.rend(); ++f)
        for (const auto& l : *f) out.push_back(text_line_object(l, now));
    return out;
}

// Everything but the exact strings "error" and "warn" counts as info, lines that are not JSON
// included, so the four filters below put each line in exactly one group. The returned views point
// at literals and stay valid.
std::string_view log_line_level(std::string_view line) {
    auto j = core::Json::parse(line, nullptr, false);
    if (j.is_object()) {
        if (auto it = j.find("level"); it != j.end() && it->is_string()) {
            if (*it == "error") return "error";
            if (*it == "warn") return "warn";
        }
    }
    return "info";
}

std::vector<std::string> error_lines(const std::vector<std::string>& lines) {
    return pick(lines, [](const std::string& l) { return log_line_level(l) == "error"; });
}
std::vector<std::string> warn_lines(const std::vector<std::string>& lines) {
    return pick(lines, [](const std::string& l) { return log_line_level(l) == "warn"; });
}
std::vector<std::string> playback_info_lines(const std::vector<std::string>& lines) {
    return pick(lines,
                [](const std::string& l) { return log_line_level(l) == "info" && playback_category(l); });
}
std::vector<std::string> other_info_lines(const std::vector<std::string>& lines) {
    return pick(lines,
                [](const std::string& l) { return log_line_level(l) == "info" && !playback_category(l); });
}

// If every line fits, the input order is kept. Once one is skipped, the join starts over with the
// lines grouped as errors, warnings, playback info and other info, so the space goes to the graver
// lines first. Order within a group stays.
std::string join_lines_within_budget(const std::vector<std::string>& lines, std::size_t budget) {
    auto pass = [budget](const std::vector<const std::string*>& in, bool& skipped) {
        std::string out;
        std::size_t left = budget;
        bool first = true;
        for (const auto* l : in) {
            // Each line is charged one extra byte for a separator. With budget 10, a 4-byte line
            // leaves 5; a second one leaves 0 and the text has 9 bytes, but a 5-byte second line
            // is skipped. Skipping does not end the pass, so a shorter line further on may still
            // go in.
            if (l->size() >= left) {
                skipped = true;
                continue;
            }
            left -= std::min(left, l->size() + 1);
            if (!first) out.push_back('\n');
            out += *l;
            first = false;
        }
        return out;
    };
    std::vector<const std::string*> all;
    for (const auto& l : lines) all.push_back(&l);
    bool skipped = false;
    auto out = pass(all, skipped);
    if (!skipped) return out;

    const auto errors = error_lines(lines), warns = warn_lines(lines), playback = playback_info_lines(lines),
               others = other_info_lines(lines);
    // Holds pointers into the four group vectors, which must stay alive and unchanged until the
    // second pass returns.
    std::vector<const std::string*> grouped;
    for (const auto* group : {&errors, &warns, &playback, &others})
        for (const auto& l : *group) grouped.push_back(&l);
    return pass(grouped, skipped);
}

std::string build_fleet_report_body(const FleetHostInfo& host, const FleetVersionState& versions,
                                    const FleetFacts& facts,
                                    const std::map<std::string, std::uint64_t>& incidents) {
    // One clock reading serves the snapshot and the text-log lines, so they all carry the same ts.
    const auto now = std::chrono::system_clock::now();
    std::vector<std::string> lines;
    lines.push_back(build_fleet_snapshot(host, versions, facts, incidents, now));
    for (auto& l : read_diagnostic_log_lines(facts.diagnostic_logs.empty() ? core::diagnostic_log_files()
                                                                           : facts.diagnostic_logs))
        lines.push_back(std::move(l));
    for (auto& l : collect_text_log_lines(facts.logs_dir.empty() ? core::logs_dir() : facts.logs_dir,
                                          kFleetTextLogLines, now))
        lines.push_back(std::move(l));
    return join_lines_within_budget(lines, facts.budget);
}

}  // namespace velmora::diagnostics
