#include "library/sources/share_probe.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/deadline_runner.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/process/child_process.hpp"

namespace velmora::library {

namespace {

constexpr const char* kTarget = "velmora_connector_core::source_health";
constexpr const char* kScanTarget = "velmora_connector_core::scanner";

bool is_smb_fs(std::string_view type) {
    return type == "cifs" || type == "smb3" || type == "smbfs";
}

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

// What the probe's task and its waiter share; the task may outlive the waiter.
struct ProbeState {
    std::mutex m;
    std::condition_variable cv;
    std::optional<BoundedProbe> answer;
    // Set while an awaiting coroutine's frame exists: the task wakes it
    // through its timer, never after the frame is gone.
    std::optional<boost::asio::steady_timer>* timer = nullptr;
};

// The probes of one file system count against one bound: a share that hangs
// holds at most the runner's bound of threads, whatever path is probed.
std::string probe_source_key(const std::filesystem::path& path) {
    auto point = mount_point_for_path(path);
    return "probe:" + (point ? point->string() : path.string());
}

// Hands the probe to the deadline runner; its end (answer or panic) is
// stored and signalled. Why it could not start, or none.
std::optional<std::string> start_probe(const core::IoHelpers& runner, const std::shared_ptr<ProbeState>& st,
                                       std::filesystem::path path, ProbeOp op) {
    auto source = probe_source_key(path);
    return runner.submit_for(source, [st, op, path = std::move(path)] {
        BoundedProbe end;
        try {
            end.error = probe_source_path(path, op);
            end.end = BoundedProbe::End::Answered;
        } catch (const std::exception& e) {
            core::report_panic("file-system probe", e.what());
            end.end = BoundedProbe::End::Panicked;
        }
        core::detail::call_returned();
        std::lock_guard lk(st->m);
        st->answer = end;
        st->cv.notify_all();
        if (st->timer && *st->timer)
            boost::asio::post((*st->timer)->get_executor(), [st] {
                std::lock_guard inner(st->m);
                if (st->timer && *st->timer) (*st->timer)->cancel();
            });
    });
}

BoundedProbe not_started(std::string why) {
    BoundedProbe p;
    p.failure_text = std::move(why);
    return p;
}

// An unreadable table holds no mount.
std::vector<platform::MountEntry> mount_table(const std::filesystem::path& mountinfo) {
    auto table = platform::read_mount_table(mountinfo);
    return table ? std::move(*table) : std::vector<platform::MountEntry>{};
}

// The SMB server and share of one kernel mount; none for another file system.
std::optional<ShareName> smb_share_of(const platform::MountEntry& mount) {
    if (!is_smb_fs(mount.fs_type)) return std::nullopt;
    std::string_view dev = mount.source;
    while (dev.starts_with("//")) dev.remove_prefix(2);
    if (auto at = dev.rfind('@'); at != std::string_view::npos) dev.remove_prefix(at + 1);
    const auto slash = dev.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return ShareName{std::string(dev.substr(0, slash)), std::string(dev.substr(slash + 1))};
}
}  // namespace

std::optional<ShareName> mount_table_lookup(std::string_view mount_point,
                                            const std::filesystem::path& mountinfo) {
    for (const auto& m : mount_table(mountinfo)) {
        if (m.mount_point != mount_point) continue;
        if (auto share = smb_share_of(m)) return share;
    }
    return std::nullopt;
}

bool valid_server_name(std::string_view server) noexcept {
    if (server.empty() || server.size() > 253 || server.front() == '-') return false;
    return std::ranges::all_of(server, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_' || c == ':' || c == '%';
    });
}

bool valid_share_name(std::string_view share) noexcept {
    if (share.empty() || share.front() == '-') return false;
    return std::ranges::none_of(share, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || u < 0x20 || u == 0x7f;
    });
}

bool is_share_source(const MonitoredSource& source) {
    const std::string text = source.path.string();
    return (text.size() >= 2 && (text.starts_with("\\\\") || text.starts_with("//"))) ||
           source.smb_server.has_value();
}

std::string source_health_key(const MonitoredSource& source) {
    if (auto parts = parse_unc_parts(source.path.string()))
        return "unc:" + parts->server + "\\" + parts->share;
    if (source.smb_server && source.smb_share) return "unc:" + *source.smb_server + "\\" + *source.smb_share;
    return source.path.string();
}

std::error_code probe_source_path(const std::filesystem::path& path, ProbeOp op) noexcept {
    if (op == ProbeOp::Metadata) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
        return {};
    }
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return {errno, std::generic_category()};
    ::closedir(dir);
    return {};
}

BoundedProbe run_bounded_probe(const core::IoHelpers& runner, std::filesystem::path path,
                               std::chrono::milliseconds bound, ProbeOp op) {
    auto st = std::make_shared<ProbeState>();
    if (auto failed = start_probe(runner, st, std::move(path), op)) return not_started(std::move(*failed));
    std::unique_lock lk(st->m);
    if (!st->cv.wait_for(lk, bound, [&] { return st->answer.has_value(); }))
        return BoundedProbe{.end = BoundedProbe::End::TimedOut};
    return *st->answer;
}

boost::asio::awaitable<BoundedProbe> await_bounded_probe(core::IoHelpers runner, std::filesystem::path path,
                                                         std::chrono::milliseconds bound, ProbeOp op) {
    namespace asio = boost::asio;
    auto st = std::make_shared<ProbeState>();
    std::optional<asio::steady_timer> timer;
    timer.emplace(co_await asio::this_coro::executor, bound);
    {
        std::lock_guard lk(st->m);
        st->timer = &timer;
    }
    // Unregisters the timer however this frame ends (also when it is destroyed unfinished).
    struct Unregister {
        ProbeState& st;
        ~Unregister() {
            std::lock_guard lk(st.m);
            st.timer = nullptr;
        }
    } unregister{*st};
    if (auto failed = start_probe(runner, st, std::move(path), op)) co_return not_started(std::move(*failed));
    {
        std::lock_guard lk(st->m);
        if (st->answer) co_return *st->answer;
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lk(st->m);
    if (st->answer) co_return *st->answer;
    co_return BoundedProbe{.end = BoundedProbe::End::TimedOut};
}

boost::asio::awaitable<ProbeResult> ping_smb_host(core::IoHelpers runner, const MonitoredSource& source,
                                                  const ShareProbeSettings& settings) {
    ProbeResult r;
    if (!is_share_source(source)) {
        r.ping_ok = true;
    } else if (source.smb_server && valid_server_name(*source.smb_server)) {
        auto argv = settings.ping_argv;
        argv.push_back(*source.smb_server);
        auto exit = co_await platform::run_child_for_status(std::move(argv));
        r.ping_ok = exit && *exit == 0;
    } else if (source.smb_server) {
        VLOG_WARN(kTarget, "[SourceHealth] {} has an unusable smb_server — not pinged", source.label);
    }
    const auto start = std::chrono::steady_clock::now();
    auto probe = co_await await_bounded_probe(runner, source.path, settings.fs_bound);
    r.fs_ok = probe.ok();
    r.elapsed_ms = whole_ms_since(start);
    co_return r;
}

bool scan_access_check(const core::IoHelpers& runner, const std::string& path,
                       std::chrono::milliseconds bound) {
    auto probe = run_bounded_probe(runner, path, bound);
    switch (probe.end) {
        case BoundedProbe::End::NotStarted:
            VLOG_WARN(kScanTarget, "[Scanner] could not spawn access check thread: {} ({})", path,
                      probe.failure_text);
            return false;
        case BoundedProbe::End::TimedOut:
            VLOG_WARN(kScanTarget, "[Scanner] access check timed out ({}s) — likely stale mount: {}",
                      bound.count() / 1000, path);
            VLOG_WARN(kScanTarget, "[scan-diag] access_check TIMED OUT at {}s on path={}",
                      bound.count() / 1000, path);
            return false;
        case BoundedProbe::End::Panicked:
            VLOG_WARN(kScanTarget, "[Scanner] access check thread panicked: {}", path);
            return false;
        case BoundedProbe::End::Answered:
            break;
    }
    if (probe.error) {
        VLOG_WARN(kScanTarget, "[Scanner] source offline — skipping: {} ({})", path, probe.error.message());
        return false;
    }
    return true;
}

}  // namespace velmora::library
