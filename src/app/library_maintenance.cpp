/*
 * Binds the page's library commands, watches the list of source folders and carries out catalog
 * resets. A reset starts in reset_catalog, which goes through ResetHost; its start_reset_thread
 * runs catalog_reset_thread, and that thread parks the catalog writer, waits for the catalog,
 * tells the page and starts the rebuild scan. One mutex guards the stop flag and the list of reset
 * threads. Waits go through pause(), so that stop() can cut them short before it joins the
 * threads.
 */
#include "app/library_maintenance.hpp"

#include <charconv>
#include <fstream>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/catalog_wipe_markers.hpp"
#include "app/desktop_library.hpp"
#include "app/library_command_log.hpp"
#include "app/library_sources_file.hpp"
#include "commands/app_handle.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_watch.hpp"
#include "engine/db/catalog_additions.hpp"
#include "library/maintenance/scan_skip_page.hpp"
#include "platform/process/proc.hpp"
#include "shell/app_state_lock.hpp"

namespace velmora::app {

namespace asio = boost::asio;
using commands::CallArgs;
using commands::CallContext;
using commands::CommandResult;

namespace {
constexpr const char* kResetTarget = "velmora_connector_core::local_library::catalog_reset";

// Only RemoveSource carries an id. It leaves the switch by `break`, so the final return also gives
// the function a result for a value the switch does not list.
commands::WipeScope wipe_scope(const library::ResetScope& s) {
    switch (s.kind) {
        case library::ResetScope::FullWipe:
            return {commands::WipeScope::FullWipe{}};
        case library::ResetScope::RemoveAll:
            return {commands::WipeScope::RemoveAll{}};
        case library::ResetScope::RemoveSource:
            break;
    }
    return {commands::WipeScope::RemoveSource{s.source_id}};
}

library::WipeRequestResponse to_library(const commands::WipeRequestResponse& r) {
    return {r.status, r.request_id, r.scope, r.message};
}

// Turns a typed result into the answer for the page. The choice is made at compile time: a value
// that has to_json() is written through it, and another is converted to JSON directly. Errors pass
// through unchanged.
template <class R>
CommandResult answer(R r) {
    if (!r) return std::unexpected(r.error());
    if constexpr (requires { r->to_json(); })
        return core::OrderedJson(r->to_json());
    else
        return core::OrderedJson(*r);
}
}  // namespace

// The reset's view of this program: the marker lifecycle, the engine it
// restarts (in place, or by restarting the background service that owns
// it), the catalog's readiness and counts, and the page that hears the reset.
struct LibraryMaintenance::ResetHost final : library::CatalogResetHost {
    explicit ResetHost(LibraryMaintenance& o) : owner(o) {}
    LibraryMaintenance& owner;
    // Set by reset_catalog before the reset begins. While it is null, emit() drops the event, but
    // start_reset_thread hands it on by dereferencing it, so it must be set by then.
    commands::AppHandle* page = nullptr;

    // `joined` means that a reset already under way took this request in. The caller gets that as
    // Coalesced, and only a NewRequest stands for a reset of its own.
    core::Result<std::variant<NewRequest, Coalesced>> request_catalog_reset(
        const library::ResetScope& scope) override {
        auto r = owner.markers_.request_catalog_reset(wipe_scope(scope));
        if (!r) return std::unexpected(r.error());
        if (r->joined) return Coalesced{to_library(r->response)};
        return NewRequest{to_library(r->response)};
    }
    void emit(std::string_view event, const core::Json& payload) override {
        if (page) page->emit(event, payload);
    }
    void start_reset_thread(const std::string& request_id, const library::ResetScope& scope) override {
        // The lock settles the race with stop(): either the thread is in the list before stop()
        // takes the list and is joined, or the flag is already set and no thread starts.
        std::lock_guard lk(owner.threads_m_);
        if (owner.stopping_) return;
        // The id and the scope are copied, since the references end with this call while the
        // thread runs on. The page pointer is copied too, so a later reset from another page does
        // not redirect this one's events.
        owner.reset_threads_.emplace_back(
            [this, request_id, scope, p = page] { owner.catalog_reset_thread(*p, request_id, scope); });
    }
    void release_local_core() override { owner.library_.engine().local_core().release_local_core(); }
    core::Status restart_engine_for_wipe_marker() override {
        // The service route needs a service control, a readable pid and a living process. A lock
        // file left by a dead process fails the last test, and the engine is restarted in this
        // process instead.
        if (auto pid = read_service_lock_pid(); owner.service_ && pid && is_pid_alive(*pid)) {
            VLOG_INFO(kResetTarget,
                      "[library] wipe marker restart — daemon-owned engine, restarting velmora-service");
            return restart_service_for_wipe_marker(*owner.service_);
        }
        VLOG_INFO(kResetTarget, "[library] wipe marker restart — single-process engine re-init");
        // Released before the warm start, so that the engine is opened anew and not met in its old
        // state. This branch reports success whatever the warm start comes to.
        release_local_core();
        owner.library_.engine().local_core().warm_local_core_init();
        return {};
    }
    // The service claims and runs the marker in its own engine open. Runs on
    // the reset thread, whose own io context drives the service control's
    // waits: the program's runtime may be stopping meanwhile.
    core::Status restart_service_for_wipe_marker(daemon::ServiceControl& control) {
        auto& watch = control.watch();
        auto restart = [&]() -> asio::awaitable<core::Status> {
            // Token refresh stays with the service until the new one runs.
            const bool latched = watch.handoff_latch().begin();
            // Ends the handoff on each way out of the coroutine, the failed start and the missing
            // lock file included. It passes back what begin() returned, so end() learns the
            // outcome of that very call.
            struct Release {
                daemon::AuthHandoffLatch& latch;
                bool latched;
                ~Release() { latch.end(latched); }
            } release{watch.handoff_latch(), latched};
            // Without a pid there is nothing to stop. The result of the stop request is ignored on
            // purpose: whether the process still lives is what decides about the lock file, as a
            // living owner must keep its own.
            if (auto pid = watch.read_service_lock_pid()) {
                (void)co_await control.graceful_stop_daemon();
                if (!watch.is_pid_alive(*pid))
                    watch.remove_service_lockfile();
                else
                    VLOG_WARN(daemon::kDaemonTarget,
                              "[Daemon] pid={} still alive — refusing lockfile removal", *pid);
            }
            // This process lets go of its core before the new service starts, since the service is
            // to own the engine.
            release_local_core();
            if (auto started = co_await control.start_daemon(); !started) co_return started;
            // A successful start is not yet enough; the service counts as running only when its
            // lock file appears within the allowed time.
            if (!co_await watch.wait_for_service_lockfile(owner.t_.service_publish))
                co_return core::fail("velmora-service did not publish lockfile after marker restart");
            co_return core::Status{};
        };
        // run() returns once the coroutine has finished and no work is left, so get() does not
        // wait. An exception thrown inside the coroutine comes out of get() on this thread.
        asio::io_context io;
        auto done = asio::co_spawn(io, restart(), asio::use_future);
        io.run();
        return done.get();
    }
    bool wipe_marker_pending() override { return owner.markers_.wipe_marker_pending(); }
    // Reads the first line of service.lock beside the sources file. Digits at the start are
    // enough, so "4321 x" gives 4321, while an empty line, "abc", " 4321", "0" and "-5" all give
    // no pid.
    std::optional<int> read_service_lock_pid() override {
        std::ifstream in(owner.sources_.path().parent_path() / "service.lock");
        std::string text;
        if (!in || !std::getline(in, text)) return std::nullopt;
        int pid = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (ec != std::errc() || pid <= 0) return std::nullopt;
        return pid;
    }
    bool is_pid_alive(int pid) override { return platform::is_pid_alive(pid); }
    // Looks before it checks the clock, so even a deadline of zero gets one look. After that it
    // polls every 100 ms and gives up early when the program stops. A pid whose process is dead
    // does not count.
    std::optional<int> wait_for_service_lockfile(std::chrono::milliseconds deadline) override {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (auto pid = read_service_lock_pid(); pid && is_pid_alive(*pid)) return pid;
            if (std::chrono::steady_clock::now() >= until || !owner.pause(std::chrono::milliseconds(100)))
                return std::nullopt;
        }
    }
    core::Status ensure_library_write_path() override {
        return owner.library_.catalog().write_path().ensure_library_write_path();
    }
    core::Result<library::CatalogStats> read_catalog_counts() override {
        return owner.library_.catalog().read_catalog_counts();
    }
    core::Result<std::int64_t> read_catalog_version() override {
        auto conn = owner.library_.catalog().write_path().open_catalog_write_connection();
        if (!conn) return std::unexpected(conn.error());
        return engine::db::read_catalog_version(*conn);
    }
    core::Result<std::vector<library::LibrarySourceEntry>> load_library_sources() override {
        return owner.sources_.load_library_sources();
    }
    // The result is dropped, so a loop that sleeps through this does not learn of a stop directly;
    // its sleeps merely return at once.
    void sleep_for(std::chrono::milliseconds d) override { (void)owner.pause(d); }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

// Only stores references, so the objects passed in must outlive this one. `service` may be null,
// which makes a reset use the engine in this process. No thread and no watcher starts here.
LibraryMaintenance::LibraryMaintenance(core::Runtime& runtime, DesktopLibrary& library,
                                       CatalogWipeMarkers& markers, LibrarySourcesFile& sources,
                                       daemon::ServiceControl* service, LibraryMaintenanceTimings t)
    : runtime_(runtime),
      library_(library),
      markers_(markers),
      sources_(sources),
      service_(service),
      t_(t),
      reset_host_(std::make_unique<ResetHost>(*this)) {}

// Joins the reset threads while the members they use still exist. Calling stop() earlier does no
// harm: the second call finds an empty thread list.
LibraryMaintenance::~LibraryMaintenance() {
    stop();
}

// The flag is set and the list taken under the lock, but the joins happen outside it. A reset
// thread waiting in pause() needs that same mutex to wake up, so joining with it held would
// deadlock.
void LibraryMaintenance::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(threads_m_);
        stopping_ = true;
        threads.swap(reset_threads_);
    }
    stop_cv_.notify_all();
    for (auto& th : threads)
        if (th.joinable()) th.join();
    if (watcher_) watcher_->stop();
}

// True when the full time has passed, false when the program is stopping. The flag is tested
// before the wait begins, so a call made after stop() returns immediately.
bool LibraryMaintenance::pause(std::chrono::milliseconds d) {
    std::unique_lock lk(threads_m_);
    return !stop_cv_.wait_for(lk, d, [this] { return stopping_; });
}

void LibraryMaintenance::start_sources_watcher() {
    // A second call does nothing, which leaves a single watcher with a single record of known
    // folders.
    if (watcher_) return;
    {
        // If the list cannot be read, the watched list keeps what it held. The known paths taken
        // from it below are the baseline for the first change.
        auto list = sources_.load_library_sources();
        std::unique_lock lk(watched_->m);
        if (list) watched_->sources = std::move(*list);
    }
    // Only a list that gained a folder starts the boot catalog scan: the
    // scans' own walk records rewrite the file too, and would spend the
    // scan's per-process budget on nothing.
    std::set<std::string> known;
    {
        std::shared_lock lk(watched_->m);
        for (const auto& s : watched_->sources) known.insert(s.path);
    }
    watcher_ = std::make_unique<LibrarySourcesWatcher>(
        runtime_, sources_, watched_,
        [this, known = std::move(known)](std::uint64_t,
                                         const std::vector<library::LibrarySourceEntry>& now) mutable {
            bool gained = false;
            std::set<std::string> paths;
            for (const auto& s : now) {
                gained = gained || !known.contains(s.path);
                paths.insert(s.path);
            }
            // The baseline is the previous list, not every folder ever seen. Going from A and B to
            // A alone starts nothing; adding B again counts as a gain and starts the scan. The set
            // lives in the callback itself, hence `mutable`.
            known = std::move(paths);
            if (gained) library_.trigger_boot_catalog_scan();
        },
        t_.watcher);
    watcher_->start();
}

// Returns as soon as the request has been taken up or refused. How the reset ended reaches the
// page later, in the "catalog-reset-complete" event from the reset thread.
core::Result<commands::WipeRequestResponse> LibraryMaintenance::reset_catalog(bool remove_all,
                                                                              commands::AppHandle& page) {
    LibraryCommandRun run(remove_all ? "local_library_remove_all" : "local_library_wipe_all");
    // This only asks the scan to stop; catalog_reset_thread waits for it to be gone.
    cancel_local_library_scan();
    // Must come before begin_catalog_reset, because the host copies this pointer into the reset
    // thread when it starts one.
    reset_host_->page = &page;
    library::ResetScope scope;
    scope.kind = remove_all ? library::ResetScope::RemoveAll : library::ResetScope::FullWipe;
    auto r = library::begin_catalog_reset(*reset_host_, scope);
    core::Result<commands::WipeRequestResponse> out =
        r ? core::Result<commands::WipeRequestResponse>(
                commands::WipeRequestResponse{r->status, r->request_id, r->scope, r->message})
          : std::unexpected(r.error());
    return run.finish(std::move(out));
}

// Body of one reset thread. It sends the two progress events, waits for the scan and then the
// catalog, and ends with one completion event that carries either the counts or the error text.
// The request id in each event lets the page match it to its request.
void LibraryMaintenance::catalog_reset_thread(commands::AppHandle& page, const std::string& request_id,
                                              const library::ResetScope& scope) {
    auto& writer = library_.catalog().writer();
    // Parked before the first wait and released after the last one. There is no return between the
    // two calls, so both outcomes reach the release.
    writer.set_catalog_reset_parked(true);
    page.emit("catalog-reset-progress", core::Json{{"message", "Restarting library engine"},
                                                   {"phase", "restarting_engine"},
                                                   {"requestId", request_id}});
    page.emit("catalog-reset-progress", core::Json{{"message", "Waiting for empty catalog"},
                                                   {"phase", "awaiting_empty_catalog"},
                                                   {"requestId", request_id}});
    // The scan asked to stop must be gone before its catalog is: one that
    // ran on would write its rows into the fresh catalog.
    const auto until = std::chrono::steady_clock::now() + t_.reset.deadline;
    // Also ends at the deadline or when the program stops, and the thread goes on in either case.
    // The next wait then decides how the reset turned out.
    while ((library_.scan().scan_command_in_flight() || library_.scan().active_scan_runs() != 0) &&
           std::chrono::steady_clock::now() < until && pause(t_.reset.marker_poll)) {
    }
    auto counts = library::wait_catalog_ready_after_marker(*reset_host_, scope, t_.reset);
    // Released before the outcome is examined, so a failed reset gives the writer back as well,
    // and before the rebuild scan, which has to write.
    writer.set_catalog_reset_parked(false);
    if (counts) {
        // Sent before the walk records are cleared, so a failure there is only logged and does not
        // turn a finished reset into a failed one for the page.
        page.emit("catalog-reset-complete",
                  core::Json{{"requestId", request_id}, {"result", counts->to_json()}, {"success", true}});
        // The sources' walk records describe the catalog that is gone; left
        // in place they would make the rebuild skip every source as covered.
        if (auto list = sources_.load_library_sources())
            for (const auto& s : *list)
                if (auto st = library_.walk_state().clear_source_walk_state(s.id); !st)
                    VLOG_WARN(kResetTarget, "[library] clear walk state after reset failed: {}",
                              st.error().text());
        // Comes after the clearing loop, as the scan would otherwise start from the old records.
        library_.boot_catalog_scan().trigger_rebuild_scan();
    } else {
        VLOG_WARN(kResetTarget, "[library] catalog reset failed request_id={}: {}", request_id,
                  counts.error().text());
        page.emit(
            "catalog-reset-complete",
            core::Json{{"error", counts.error().text()}, {"requestId", request_id}, {"success", false}});
    }
    // Runs on success and on failure, after the page has been told.
    markers_.take_catalog_reset_outcome();
}

// The bound bodies hold `this`, so this object must outlive their use. A name that cannot be bound
// is logged, and the remaining ones are still bound.
void LibraryMaintenance::bind_commands(commands::CommandBindings& bindings) {
    auto bind = [&bindings](std::string_view name, auto body) {
        if (auto st = bindings.bind(name, std::move(body)); !st)
            VLOG_WARN(kLibraryCommandsTarget, "[library] {}", st.error().message);
    };
    using Plain = commands::CommandBody;
    bind("local_library_list_sources", Plain([this](const CallArgs&, CallContext&) -> CommandResult {
             return core::OrderedJson(list_sources());
         }));
    bind("local_library_add_source", Plain([this](const CallArgs& a, CallContext&) {
             return answer(add_source(a.get<commands::LocalLibrarySourceMutation>("input")));
         }));
    bind("local_library_add_sources", Plain([this](const CallArgs& a, CallContext&) {
             return answer(add_sources(a.get<commands::LocalLibraryAddSourcesInput>("input")));
         }));
    bind("local_library_remove_source", Plain([this](const CallArgs& a, CallContext&) {
             return answer(remove_source(a.get<std::string>("id")));
         }));
    bind("local_library_clear_source", Plain([this](const CallArgs& a, CallContext&) {
             return answer(clear_source(a.get<std::string>("sourceId")));
         }));
    // Needs the application state and fails without it. On success the page receives JSON null, as
    // there is nothing to report.
    bind("set_library_paths", Plain([this](const CallArgs& a, CallContext& c) -> CommandResult {
             auto state = c.app_state<shell::AppStateLock>();
             if (!state) return core::fail("application state is not available");
             if (auto st = set_library_paths(a.get<std::vector<std::string>>("paths"), *state); !st)
                 return std::unexpected(st.error());
             return nullptr;
         }));
    bind("local_library_rescan_source", Plain([this](const CallArgs& a, CallContext&) {
             return answer(rescan_source(a.get<std::string>("id"), a.opt<std::string>("scanPath")));
         }));
    bind("local_library_cancel_scan", Plain([this](const CallArgs&, CallContext&) -> CommandResult {
             cancel_local_library_scan();
             return nullptr;
         }));
    bind("local_library_force_retry_source", Plain([this](const CallArgs& a, CallContext&) -> CommandResult {
             return core::OrderedJson(force_retry_source(a.get<std::string>("sourceId")));
         }));
    bind("local_library_update_track",
         Plain([this](const CallArgs& a, CallContext&) { return answer(update_track(a)); }));
    bind("local_library_update_artist",
         Plain([this](const CallArgs& a, CallContext&) { return answer(update_artist(a)); }));
    bind("local_library_remove_album", Plain([this](const CallArgs& a, CallContext&) {
             return answer(remove_album(a.get<std::string>("id")));
         }));
    bind("local_library_delete_album", Plain([this](const CallArgs& a, CallContext&) {
             return answer(delete_album(a.get<std::string>("id")));
         }));
    bind("local_library_list_scan_skips", Plain([this](const CallArgs& a, CallContext&) {
             // Keeps the page size between 1 and 500: a missing limit gives 500, 0 gives 1 and
             // 9999 gives 500. A missing offset starts at 0.
             const std::uint32_t limit =
                 std::clamp<std::uint32_t>(a.opt<std::uint32_t>("limit").value_or(500), 1, 500);
             return answer(library::list_scan_skip_page(library_.engine().local_core(), limit,
                                                        a.opt<std::uint32_t>("offset").value_or(0)));
         }));
    bind("local_library_retry_scan_skip", Plain([this](const CallArgs& a, CallContext&) -> CommandResult {
             auto& core = library_.engine().local_core();
             // The engine is brought up first, so its own error reaches the page as it is; only a
             // failure of the retry itself gets the "retry scan skip failed" prefix.
             if (auto engine = core.ensure_local_core(); !engine) return std::unexpected(engine.error());
             auto r = library::retry_scan_skip(core, a.get<std::int64_t>("skipId"));
             if (!r) return core::fail("retry scan skip failed: " + r.error().text());
             return core::OrderedJson(*r);
         }));
    // Two names for the same full wipe. Both appear in the run log as local_library_wipe_all,
    // since reset_catalog picks the name from its flag.
    for (const char* name : {"local_library_wipe_all", "local_library_reset_catalog"})
        bind(name, Plain([this](const CallArgs&, CallContext& c) {
                 return answer(reset_catalog(false, c.app()));
             }));
    bind("local_library_remove_all",
         Plain([this](const CallArgs&, CallContext& c) { return answer(reset_catalog(true, c.app())); }));
}

}  // namespace velmora::app
