/*
 * Builds the support archive on request and opens the file manager on it, and reads log tails for
 * a shorter snippet. export_logs takes a flag so that one export runs at a time, runs run_export
 * on a named thread while a blocking-pool thread waits for it, and then shows the folder.
 * run_export collects the bundle through the hooks and writes the zip to the folder the desktop
 * hook gives. gather_support_log_snippet goes its own way: it shares a byte budget between log
 * files, reads each through read_log_tail and sanitises the joined text.
 */
#include "diagnostics/log_export.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "core/blocking_call.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "core/text_log.hpp"
#include "core/utf8.hpp"
#include "diagnostics/own_file.hpp"
#include "platform/process/spawn_actions.hpp"

extern char** environ;

namespace velmora::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmora_connector_core::help_menu";

// Clears the single-flight flag however the export ends.
struct FlagReset {
    std::atomic<bool>& flag;
    ~FlagReset() { flag.store(false, std::memory_order_release); }
};

// One value of user-dirs.dirs: "$HOME/…" or an absolute path in quotes.
std::optional<fs::path> user_dirs_desktop(const fs::path& home) {
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    fs::path file = (cfg && *cfg ? fs::path(cfg) : home / ".config") / "user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto t = core::trim(line);
        if (!t.starts_with("XDG_DESKTOP_DIR=")) continue;
        auto v = core::trim(t.substr(16));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // relative_path drops the leading slash, because joining an absolute path would replace
        // home: with home /home/u, "$HOME/Schreibtisch" is cut to "/Schreibtisch" and then gives
        // /home/u/Schreibtisch.
        if (v.starts_with("$HOME")) return home / fs::path(std::string(v.substr(5))).relative_path();
        if (v.starts_with("/")) return fs::path(std::string(v));
    }
    return std::nullopt;
}

}  // namespace

core::Result<fs::path> LogExportHooks::desktop_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return core::fail("Cannot determine Desktop directory");
    // A configured folder is returned without a check that it exists, since run_export creates it;
    // ~/Desktop counts only when it is already a directory.
    if (auto d = user_dirs_desktop(home)) return *d;
    std::error_code ec;
    fs::path desktop = fs::path(home) / "Desktop";
    return fs::is_directory(desktop, ec) ? desktop : fs::path(home);
}

std::string archive_name(std::string_view version, std::chrono::system_clock::time_point now) {
    auto t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return fmt::format("velmora-diag-{}-{}.zip", version, stamp);
}

core::Status reveal_in_file_manager(std::string_view opener, const fs::path& target) {
    std::error_code ec;
    fs::path folder = fs::is_directory(target, ec) ? target : target.parent_path();
    std::string prog(opener), arg = folder.string();
    char* argv[] = {prog.data(), arg.data(), nullptr};
    // The file manager it hands over to outlives us: it must not keep our
    // listening ports or any other descriptor.
    platform::SpawnActions fds;
    fds.null_input().null_output();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, prog.c_str(), fds.only_up_to(), nullptr, argv, environ);
    if (rc != 0) return core::fail(std::strerror(rc));
    // The opener hands the folder to the desktop and exits; reap it.
    int status = 0;
    // Blocks until the opener exits, so a coroutine has to call this on the blocking pool as
    // export_logs does. A signal only restarts the wait; without the wait the child would stay a
    // zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
}

LogExporter::LogExporter(core::Runtime& runtime, LogExportHooks hooks)
    : runtime_(runtime), hooks_(std::move(hooks)) {
    if (!hooks_.sources) hooks_.sources = default_bundle_sources;
    if (!hooks_.snapshot) hooks_.snapshot = [] { return SupportBundleInput{}; };
    if (!hooks_.notify) hooks_.notify = [](std::string_view) {};
}

boost::asio::awaitable<core::Result<std::string>> LogExporter::export_logs() {
    bool idle = false;
    // Test and set are one step, so of two callers at the same moment one wins and the other gets
    // the empty string.
    if (!in_progress_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        hooks_.notify("Export already in progress");
        co_return std::string();
    }
    // Made only after the flag was won: a caller turned away above must not clear the flag of the
    // export still running.
    FlagReset reset{in_progress_};
    hooks_.notify("Exporting Velmora logs…");
    VLOG_INFO(kTarget, "[HelpMenu] export on dedicated thread (rebuild/wedge escape hatch)");
    // The pool thread does nothing but wait for the worker, which keeps the runtime's own threads
    // free. The worker may write to out by reference because join comes before out is read or goes
    // away.
    auto result = co_await core::on_blocking_pool(runtime_, [this]() -> core::Result<std::string> {
        core::Result<std::string> out =
            core::fail("export wait failed: the export thread ended without a result");
        try {
            auto worker = core::spawn_named_thread("velmora-export-logs", [&](std::stop_token) {
                try {
                    out = run_export();
                } catch (const std::exception& e) {
                    // An exception that left the thread's function would end the process, so it
                    // becomes the export's error.
                    out = core::fail(std::string("export wait failed: ") + e.what());
                }
            });
            worker.join();
        } catch (const std::system_error& e) {
            return core::fail(std::string("export thread spawn failed: ") + e.what());
        }
        return out;
    });
    if (!result) co_return result;
    fs::path archive(*result);
    auto name = archive.filename().string();
    // The folder is named: without a Desktop the archive goes to the home folder.
    hooks_.notify(fmt::format("Velmora logs ready in {}: {}", archive.parent_path().string(),
                              name.empty() ? std::string("velmora-diag.zip") : name));
    // The archive is already written here, so a file manager that fails to start is logged and the
    // export still succeeds.
    if (auto st = co_await core::on_blocking_pool(
            runtime_, [&] { return reveal_in_file_manager(hooks_.opener, archive); });
        !st)
        VLOG_WARN(kTarget, "[HelpMenu] could not show the archive: {}", st.error().message);
    co_return result;
}

core::Result<std::string> LogExporter::run_export() const {
    VLOG_INFO(kTarget, "[HelpMenu] export snapshot disk-only (zero service IPC)");
    auto bundle = build_support_bundle(hooks_.snapshot(), hooks_.sources());
    auto folder = hooks_.desktop();
    if (!folder) return core::fail("Cannot determine Desktop directory");
    std::error_code ec;
    // Does nothing when the folder exists; a configured desktop folder may not have been made yet.
    fs::create_directories(*folder, ec);
    if (ec) return core::fail("create Desktop dir: " + ec.message());
    auto path = *folder / archive_name(hooks_.version, std::chrono::system_clock::now());
    if (auto st = write_support_bundle_zip(path, bundle); !st) return std::unexpected(st.error());
    VLOG_INFO(kTarget, "[HelpMenu] exported consolidated log ({} bytes, {} sections) → {} inside {}",
              bundle.text.size(), bundle.section_bytes.size(), bundle.file_name, path.string());
    return path.string();
}

core::Status LogExporter::reveal_logs_folder() const {
    auto src = hooks_.sources();
    std::error_code ec;
    fs::path target = src.logs_dir;
    for (auto name :
         {std::string(core::kLogBaseName) + "_rCURRENT.log", std::string(core::kLogBaseName) + ".log"})
        if (fs::exists(src.logs_dir / name, ec)) {
            target = src.logs_dir / name;
            break;
        }
    if (auto st = reveal_in_file_manager(hooks_.opener, target); !st)
        return core::fail("Failed to open the file manager: " + st.error().message);
    return {};
}

core::Result<std::string> read_log_tail(const fs::path& path, std::uint64_t max_bytes) {
    // A link or another user's file in the logs folder is not read.
    auto file = OwnFile::open(path);
    if (!file)
        return core::fail(fmt::format("open {}: {}", path.string(), file.error().text()), file.error().code);
    const auto size = file->size();
    if (size == 0) return std::string();
    // A file of 100 bytes with max_bytes 30 is read from offset 70; a file that fits is read from
    // 0 and keeps its first line. When the part read has no newline it is kept whole, cut start
    // included.
    auto n = std::min(size, max_bytes);
    auto raw = file->read_at(size - n, n);
    if (!raw) return core::fail(fmt::format("read {}: {}", path.string(), raw.error().text()));
    auto text = core::utf8_lossy(*raw);
    if (size > max_bytes)
        if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    return text;
}

core::Result<std::string> gather_support_log_snippet(std::uint64_t max_bytes, const BundleSources& sources) {
    std::vector<std::string> sections;
    std::uint64_t budget = max_bytes;
    // Adds a section and charges it to the budget. A blank tail costs nothing and gets no heading;
    // the min keeps the unsigned budget from wrapping, as replacement characters can make the tail
    // longer than the bytes read.
    auto add = [&](const fs::path& p, std::string_view fallback, const std::string& tail) {
        if (core::trim(tail).empty()) return;
        auto name = p.filename().string();
        sections.push_back(fmt::format("--- {} ---\n{}", name.empty() ? std::string(fallback) : name, tail));
        budget -= std::min<std::uint64_t>(budget, tail.size());
    };
    for (const auto& p : sources.diagnostic_logs) {
        if (budget == 0) break;
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;
        auto tail = read_log_tail(p, std::min<std::uint64_t>(budget, 48'000));
        // A link or another user's file is passed over, while other failures end the whole snippet
        // with their error.
        if (!tail && is_excluded_file_error(tail.error())) continue;
        if (!tail) return tail;
        add(p, "velmora-diagnostic.jsonl", *tail);
    }
    std::error_code ec;
    if (budget > 0 && fs::exists(sources.logs_dir, ec)) {
        std::vector<std::pair<fs::path, std::optional<fs::file_time_type>>> files;
        fs::directory_iterator it(sources.logs_dir, ec), end;
        if (ec) return core::fail("Cannot read log directory: " + ec.message());
        for (; it != end; it.increment(ec)) {
            if (ec) return core::fail("Cannot read log directory: " + ec.message());
            if (!core::is_text_log_file(*it)) continue;
            std::error_code tec;
            auto t = it->last_write_time(tec);
            files.emplace_back(it->path(), tec ? std::nullopt : std::optional(t));
        }
        // Newest first; files whose time could not be read go last and keep their listing order
        // among themselves.
        std::ranges::stable_sort(files, [](const auto& a, const auto& b) {
            if (a.second && b.second) return *a.second > *b.second;
            return a.second.has_value() && !b.second.has_value();
        });
        // Taken once before the loop so that the newest log cannot use up the share of the second.
        // With 120000 bytes and a diagnostic tail of 48000, 72000 remain and each text log may
        // give 36000.
        const auto cap = std::max<std::uint64_t>(budget / 2, 1024);
        for (std::size_t i = 0; i < files.size() && i < 2 && budget > 0; ++i) {
            auto tail = read_log_tail(files[i].first, std::min(cap, budget));
            if (!tail && is_excluded_file_error(tail.error())) continue;
            if (!tail) return tail;
            add(files[i].first, "VelmoraConnector.log", *tail);
        }
    }
    if (sections.empty()) return std::string();
    std::string joined;
    for (std::size_t i = 0; i < sections.size(); ++i) joined += (i ? "\n\n" : "") + sections[i];
    // Sanitised after joining, and when the sanitiser gives no text the result is empty, not the
    // raw logs.
    return core::sanitize_support_log(joined).value_or(std::string());
}

bool local_file_server_healthy(std::uint16_t proxy_port) {
    std::error_code ec;
    return proxy_port != 0 && fs::exists(core::support_dir() / "local-core" / "velmora-local.sqlite", ec);
}

}  // namespace velmora::diagnostics
