#include "library/sources/nas_wake.hpp"

#include <condition_variable>
#include <exception>
#include <future>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "library/sources/share_probe.hpp"
#include "library/sources/source_health.hpp"
#include "platform/process/child_process.hpp"

namespace velmora::library {

namespace {

constexpr const char* kTarget = "velmora_connector_core::source_health";

// "35s" for whole seconds (as the final error writes the deadline), else "1500ms".
std::string deadline_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Whether the path answers a metadata query within the bound (a share that
// stays dead may hold the probe's thread for good).
bool path_reachable(const core::IoHelpers& probes, const std::string& path, std::chrono::milliseconds bound) {
    return run_bounded_probe(probes, path, bound, ProbeOp::Metadata).ok();
}

}  // namespace

// One share's wake: raised while its leader wakes it; every end of a wake
// moves the generation on and wakes the callers that waited for it.
struct NasWake::Slot {
    std::mutex m;
    std::condition_variable cv;
    bool in_flight = false;
    std::uint64_t generation = 0;
};

NasWake::NasWake(core::Runtime& runtime, core::IoHelpers probes, LibrarySourcesStore& sources,
                 core::EventSink& events, ShareMountCommand mount, NasWakeTimings timings)
    : runtime_(runtime),
      probes_(std::move(probes)),
      sources_(sources),
      events_(events),
      mount_(std::move(mount)),
      timings_(timings) {}

NasWake::~NasWake() = default;

void NasWake::emit_nas_wake_progress(bool active, const std::string& server, const std::string& share) {
    core::OrderedJson payload = core::OrderedJson::object();
    payload["active"] = active;
    payload["message"] = active ? "Waking your music drive…" : "";
    payload["server"] = server;
    payload["share"] = share;
    events_.emit_ordered(kNasWakeProgressEvent, payload);
}

boost::asio::awaitable<core::Status> NasWake::nas_wake_remount(std::string server, std::string share) {
    namespace asio = boost::asio;
    // Names from the sources file reach the mounting program's arguments only when plain.
    if (!valid_server_name(server) || !valid_share_name(share))
        co_return core::fail(
            fmt::format("Could not remount {}:{}: not a server and share name", server, share));
    const auto deadline = std::chrono::steady_clock::now() + timings_.deadline;
    emit_nas_wake_progress(true, server, share);
    const auto unc = fmt::format("\\\\{}\\{}", server, share);
    std::uint32_t attempts = 0;
    core::Status result;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        ++attempts;
        VLOG_INFO(kTarget, "[SourceHealth] NAS wake remount attempt {} for smb://{}/{}", attempts, server,
                  share);
        VLOG_INFO(kTarget, "[SourceHealth] direct remount: {}", unc);
        auto argv = mount_.argv;
        argv.push_back(fmt::format("smb://{}/{}", server, share));
        // A start or wait failure counts as a failed attempt, as a non-zero exit does.
        auto exit = co_await platform::run_child_for_status(std::move(argv));
        if (exit && *exit == 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result = core::fail(fmt::format("Could not remount {}:{} after {} attempts over {}", server,
                                            share, attempts, deadline_text(timings_.deadline)));
            break;
        }
        pause.expires_after(timings_.pause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    emit_nas_wake_progress(false, server, share);
    co_return result;
}

core::Status NasWake::nas_wake_remount_blocking(const std::string& server, const std::string& share) {
    namespace asio = boost::asio;
    auto done = asio::co_spawn(runtime_.io(), nas_wake_remount(server, share), asio::use_future);
    try {
        return done.get();
    } catch (const std::exception& e) {
        // The runtime went away (program exit) before the wake ended.
        return core::fail(fmt::format("remount of {}:{} abandoned: {}", server, share, e.what()));
    }
}

std::shared_ptr<NasWake::Slot> NasWake::slot_for(const std::string& key) {
    std::lock_guard lk(slots_m_);
    auto& slot = slots_[key];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
}

bool NasWake::play_time_remount(const std::string& file_path) {
    auto share = find_source_for_path(file_path, sources_for_remount(sources_));
    if (!share) {
        VLOG_WARN(kTarget, "[SourceHealth] play-time remount skipped — no smb_server for {}", file_path);
        return false;
    }
    const auto& [server, name] = *share;
    auto slot = slot_for(server + "/" + name);
    // The mount point is not looked up: the file itself is what must answer.
    const std::string& probe_path = file_path;
    {
        std::unique_lock lk(slot->m);
        if (slot->in_flight) {
            VLOG_INFO(kTarget, "[SourceHealth] NAS wake already in flight for smb://{}/{} — waiting", server,
                      name);
            const auto seen = slot->generation;
            slot->cv.wait(lk, [&] { return slot->generation != seen; });
            lk.unlock();
            return path_reachable(probes_, probe_path, timings_.probe_bound);
        }
        slot->in_flight = true;
    }
    VLOG_INFO(kTarget, "[SourceHealth] play-time remount for {} (smb://{}/{})", file_path, server, name);
    bool ok = false;
    if (auto woken = nas_wake_remount_blocking(server, name); !woken) {
        VLOG_WARN(kTarget, "[SourceHealth] play-time remount failed: {}", woken.error().message);
    } else if (!path_reachable(probes_, probe_path, timings_.probe_bound)) {
        VLOG_WARN(kTarget, "[SourceHealth] play-time remount reported OK but {} still inaccessible",
                  probe_path);
    } else {
        (void)refresh_source_mount_status(sources_);
        VLOG_INFO(kTarget, "[SourceHealth] play-time remount succeeded for smb://{}/{}", server, name);
        ok = true;
    }
    {
        std::lock_guard lk(slot->m);
        slot->in_flight = false;
        ++slot->generation;
    }
    slot->cv.notify_all();
    return ok;
}

}  // namespace velmora::library
