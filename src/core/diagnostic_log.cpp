#include "core/diagnostic_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text_log.hpp"
#include "core/utf8.hpp"

namespace velmora::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDiagTarget = "velmora_connector_core::diagnostic_log";
constexpr auto kEventPipeSilence = std::chrono::seconds(45);

struct DiagnosticLogWriter {
    std::mutex mutex;
    bool poisoned = false;  // a holder failed: every later event is dropped
    std::unique_ptr<SharedLogFile> file;
    fs::path path;
};

std::atomic<std::uint64_t> g_rotate_bytes{5'000'000};

std::unique_ptr<SharedLogFile> make_file(const fs::path& path) {
    return std::make_unique<SharedLogFile>(
        path, path.parent_path() / ".velmora-diagnostic.lock",
        [](std::uint64_t size, std::size_t) {
            return size >= g_rotate_bytes.load(std::memory_order_relaxed);
        },
        [](const fs::path& p) {
            std::error_code ec;
            fs::rename(p, rotated_diagnostic_log_path(p), ec);
        },
        // Both programs append; a cut record would not parse and glue the next to it.
        true);
}

DiagnosticLogWriter& writer() {
    // Leaked on purpose: threads may still log while statics are destroyed.
    static DiagnosticLogWriter* w = [] {
        auto* nw = new DiagnosticLogWriter;
        nw->path = diagnostic_log_path();
        nw->file = make_file(nw->path);
        return nw;
    }();
    return *w;
}

// The line with any control character left in it (DEL, which JSON lets
// stand, a C1 control or a bidi override, or a raw one in a line made
// elsewhere) as "\u00NN" or "\uNNNN", and bytes that are not UTF-8 as
// U+FFFD: an event is one line, carries no terminal escape and reads in the
// order it was written. Such characters only stand inside strings.
void append_record(std::string& out, std::string_view line) {
    append_log_text(out, line, "\\u00");
}

void append_diagnostic_line(DiagnosticLogWriter& w, std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    append_record(bytes, line);
    bytes.push_back('\n');
    auto st = w.file->append(bytes);
    if (!st) {
        std::string msg = fmt::format("[diagnostic_log] write failed: {}\n", st.error().text());
        (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    }
}

void write_line_locked(std::string_view line) noexcept {
    auto& w = writer();
    std::lock_guard lk(w.mutex);
    if (w.poisoned) return;
    try {
        append_diagnostic_line(w, line);
    } catch (...) {
        // Inside the diagnostic log's writer, under its lock: it stops writing until the next reset.
        VLOG_DEBUG(kDiagTarget, "[DiagnosticLog] appending a line threw; writing stops until the next reset");
        w.poisoned = true;
    }
}

Guarded<std::set<std::string>>& discovery_keys() {
    static Guarded<std::set<std::string>> g;
    return g;
}
Guarded<std::set<std::string>>& library_keys() {
    static Guarded<std::set<std::string>> g;
    return g;
}
Guarded<std::optional<SteadyTime>>& event_pipe_state() {
    static Guarded<std::optional<SteadyTime>> g;
    return g;
}
// Nothing fills it yet; kept so the reconnect event reports a real count.
Guarded<std::deque<std::string>>& playback_event_buffer() {
    static Guarded<std::deque<std::string>> g;
    return g;
}

bool once_per_key(Guarded<std::set<std::string>>& set, std::string_view key, std::string_view level,
                  std::string_view cat, std::string_view msg, const std::optional<Json>& data) noexcept {
    try {
        auto lk = set.lock_or_error();
        if (lk) {
            if (!(*lk)->insert(std::string(key)).second) return false;
        }
    } catch (...) {
        // Without the key set the event is written again rather than lost.
        VLOG_DEBUG(kDiagTarget, "[DiagnosticLog] noting event key {} threw", key);
    }
    write_diagnostic_event(level, cat, msg, data);
    return true;
}

}  // namespace

std::string serialize_diagnostic_event(std::string_view ts, std::string_view level, std::string_view cat,
                                       std::string_view msg, const std::optional<Json>& data) {
    Json obj = Json::object();
    obj["cat"] = std::string(cat);
    if (data) obj["data"] = *data;
    obj["level"] = std::string(level);
    obj["msg"] = std::string(msg);
    obj["ts"] = std::string(ts);
    return dump_compact(obj);
}

void write_diagnostic_event(std::string_view level, std::string_view cat, std::string_view msg,
                            const std::optional<Json>& data) noexcept {
    std::string line;
    try {
        line = serialize_diagnostic_event(local_rfc3339_millis(std::chrono::system_clock::now()), level, cat,
                                          msg, data);
    } catch (...) {
        // Inside the diagnostic log: an event it cannot serialise is dropped, its caller never failed.
        VLOG_DEBUG(kDiagTarget, "[DiagnosticLog] serialising event {} threw; dropped", msg);
        return;
    }
    write_line_locked(line);
}

void write_panic_event(std::string_view payload, std::optional<std::string_view> location,
                       std::string_view thread, std::string_view backtrace) noexcept {
    try {
        Json data = Json::object();
        data["backtrace"] = std::string(backtrace);
        data["location"] = location ? Json(std::string(*location)) : Json(nullptr);
        data["payload"] = std::string(payload);
        data["thread"] = std::string(thread);
        std::string line;
        append_record(line, serialize_diagnostic_event(local_rfc3339_millis(std::chrono::system_clock::now()),
                                                       "error", "system", "panic", data));
        line.push_back('\n');
        fs::path path;
        auto& w = writer();
        if (w.mutex.try_lock()) {
            if (!w.poisoned) path = w.path;
            w.mutex.unlock();
        }
        if (path.empty()) path = diagnostic_log_path();
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // The diagnostic log never fails its caller: a line it cannot append is dropped.
        VLOG_DEBUG(kDiagTarget, "[DiagnosticLog] appending a line threw; dropped");
    }
}

void note_event_pipe_activity() noexcept {
    try {
        auto st = event_pipe_state().lock_or_error();
        if (!st) return;
        auto now = default_clock().steady();
        bool reconnected = !(*st)->has_value() || now - ***st > kEventPipeSilence;
        **st = now;
        if (!reconnected) return;
        VLOG_WARN(kDiagTarget, "[DiagnosticLog] event_pipe_reconnected");
        std::deque<std::string> buffered;
        if (auto buf = playback_event_buffer().lock_or_error(); buf) buffered.swap(**buf);
        write_diagnostic_event("warn", "system", "event_pipe_reconnected",
                               Json{{"buffered_playback_events", buffered.size()},
                                    {"machine_id", machine_id_for_diagnostics()},
                                    {"session", static_cast<std::int64_t>(::getpid())}});
        for (const auto& line : buffered) write_line_locked(line);
    } catch (...) {
        // The session header is best effort; the buffered events are lost with it.
        VLOG_DEBUG(kDiagTarget, "[DiagnosticLog] session header threw; buffered events lost");
    }
}

void write_js_diagnostic_event(std::string_view level, std::string_view category, std::string_view message,
                               const std::optional<Json>& data) noexcept {
    note_event_pipe_activity();
    try {
        write_diagnostic_event(level, fmt::format("js:{}", category), message, data);
    } catch (...) {
        // An event from the page that cannot be written is dropped; the page is never failed by it.
        VLOG_DEBUG(kDiagTarget, "[DiagnosticLog] page event {} threw; dropped", message);
    }
}

bool log_discovery_diagnostic(std::string_view key, std::string_view msg,
                              const std::optional<Json>& data) noexcept {
    return once_per_key(discovery_keys(), key, "info", "discovery", msg, data);
}

void retain_discovery_diagnostic_keys(const std::set<std::string>& keep) noexcept {
    try {
        auto lk = discovery_keys().lock_or_error();
        if (!lk) return;
        std::erase_if(**lk, [&](const std::string& k) { return !keep.contains(k); });
    } catch (...) {
        // Forgetting stale keys is best effort: at worst a NAS event is written again.
        VLOG_DEBUG(kDiagTarget, "[DiagnosticLog] forgetting stale discovery keys threw");
    }
}

bool log_library_warning_once(std::string_view key, std::string_view msg,
                              const std::optional<Json>& data) noexcept {
    return once_per_key(library_keys(), key, "warn", "library", msg, data);
}

void log_nas_back_online(std::string_view key) noexcept {
    try {
        auto lk = library_keys().lock_or_error();
        if (!lk) return;
        auto it = (*lk)->find(std::string(key));
        if (it == (*lk)->end()) return;
        (*lk)->erase(it);
        write_diagnostic_event("info", "library", fmt::format("NAS back online: {}", key));
    } catch (...) {
        // Forgetting the key is best effort: at worst the next outage is not announced.
        VLOG_DEBUG(kDiagTarget, "[DiagnosticLog] forgetting key {} threw", key);
    }
}

fs::path diagnostic_log_path() {
    return roaming_data_dir() / "velmora-diagnostic.jsonl";
}

fs::path rotated_diagnostic_log_path(const fs::path& main) {
    // Stem and extension fall back each on its own.
    std::string stem = "velmora-diagnostic", ext = "jsonl";
    try {
        auto s = main.stem().string();
        auto e = main.extension().string();
        if (!s.empty() && is_valid_utf8(s)) stem = s;
        if (e.size() > 1 && is_valid_utf8(e)) ext = e.substr(1);
    } catch (...) {
        // The default name stays when the executable's name cannot be read.
        VLOG_DEBUG(kDiagTarget, "[DiagnosticLog] reading the executable's name threw; default name kept");
    }
    return main.parent_path() / fmt::format("{}.1.{}", stem, ext);
}

std::vector<fs::path> diagnostic_log_files() {
    auto main = diagnostic_log_path();
    std::vector<fs::path> out{main};
    auto rotated = rotated_diagnostic_log_path(main);
    std::error_code ec;
    if (fs::exists(rotated, ec)) out.push_back(rotated);
    return out;
}

std::string machine_id_for_diagnostics() {
    std::ifstream in(roaming_data_dir() / "machine_id");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string id = ss.str();
    auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!id.empty() && is_space(id.back())) id.pop_back();
    std::size_t b = 0;
    while (b < id.size() && is_space(id[b])) ++b;
    return id.substr(b);
}

void reset_diagnostic_log_writer(const DiagnosticLogLimits& limits) noexcept {
    try {
        auto& w = writer();
        std::lock_guard lk(w.mutex);
        g_rotate_bytes.store(limits.rotate_bytes);
        w.path = diagnostic_log_path();
        w.file = make_file(w.path);
        w.poisoned = false;
    } catch (...) {
        // The writer stays as it was; writes go on failing softly until the next reset.
        VLOG_DEBUG(kDiagTarget, "[DiagnosticLog] reset threw; the writer stays as it was");
    }
}

}  // namespace velmora::core
