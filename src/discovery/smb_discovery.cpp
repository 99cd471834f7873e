/*
 * Finds file servers in two ways at once and keeps a list for each. start_network_discovery spawns
 * a phase thread; run_phase runs the browse and the scan side by side and marks the phase finished
 * once both are joined. The browse adds hosts as they are verified, while the scan replaces its
 * list in one step at the end. Separate mutexes guard the phase state, the two lists, the thread
 * list and the browse's event queue. After stop() no new phase can start.
 */
#include "discovery/smb_discovery.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "discovery/mdns_daemon.hpp"
#include "discovery/smb_probes.hpp"

namespace velmora::discovery {

namespace {
constexpr const char* kTarget = "velmora_connector_core::smb_discovery";
constexpr int kSubnetHosts = 254;

bool has_path(const std::vector<DiscoveredSmbHost>& list, const std::string& path) {
    return std::ranges::any_of(list,
                               [&](const DiscoveredSmbHost& h) { return core::iequals_ascii(h.path, path); });
}

bool is_ipv4_text(const std::string& s) {
    return platform::netif::parse_ipv4(s).has_value();
}

// A phase's body: a panic is logged with the phase's line, never escapes.
template <class Body>
void guarded(Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        VLOG_WARN(kTarget, "network discovery panicked: {}", e.what());
    } catch (...) {
        VLOG_WARN(kTarget, "network discovery panicked: unknown exception");
    }
}

// The host part of a service's announcement, or empty.
std::string service_host(const MdnsService& s) {
    // The trailing dot goes first, or the suffix test would miss: "NAS.local." becomes
    // "nas.local", then "nas".
    std::string h = s.host_name;
    while (!h.empty() && h.back() == '.') h.pop_back();
    h = core::ascii_lower(h);
    if (h.ends_with(".local")) h.resize(h.size() - 6);
    return std::string(core::trim(h));
}

// The order of the keys decides, not that of the TXT entries: with name=A before model=B the
// result is B. Empty values are passed over.
std::optional<std::string> service_model(const MdnsService& s) {
    for (const char* key : {"model", "fn", "name", "manufacturer"})
        for (const auto& [k, v] : s.txt)
            if (k == key && !v.empty()) return v;
    return std::nullopt;
}
}  // namespace

SmbDiscovery::SmbDiscovery(SmbDiscoveryDeps deps, SmbDiscoveryTimings timings)
    : deps_(std::move(deps)), timings_(timings) {}

SmbDiscovery::~SmbDiscovery() {
    stop();
}

// The caller holds threads_mutex_. done is set after run_phase has let go of phase_mutex_, so the
// join is short and cannot deadlock with a caller holding that lock.
void SmbDiscovery::reap_finished_phases() {
    std::erase_if(phases_, [](PhaseThread& p) {
        if (!p.done->load()) return false;
        p.thread.join();
        return true;
    });
}

void SmbDiscovery::start_network_discovery(bool force) {
    {
        std::lock_guard pl(phase_mutex_);
        const auto now = deps_.clock->steady();
        // Spacing runs from the start of the last phase, not its end: with 30 s, a phase begun at
        // 0 s and finished at 5 s blocks an unforced start at 20 s but not at 30 s.
        const bool start = phase_ == Phase::Idle || (phase_ == Phase::Finished &&
                                                     (force || now - phase_started_ >= timings_.min_spacing));
        if (!start) return;
        std::lock_guard tl(threads_mutex_);
        // Tested under the lock stop() sets it with, so no thread can be added once stop() has
        // taken the list.
        if (stopped_) return;
        VLOG_INFO(kTarget, "starting network discovery (mDNS + subnet scan, {}s browse window)",
                  std::chrono::duration_cast<std::chrono::seconds>(timings_.browse_window).count());
        if (force) {
            std::lock_guard sl(store_mutex_);
            mdns_hosts_.clear();
            subnet_hosts_.clear();
        }
        phase_ = Phase::Running;
        phase_started_ = now;
        reap_finished_phases();
        auto done = std::make_shared<std::atomic<bool>>(false);
        phases_.push_back({core::spawn_named_thread("smb-discovery",
                                                    [this, done](std::stop_token) {
                                                        run_phase();
                                                        done->store(true);
                                                    }),
                           done});
    }
}

void SmbDiscovery::force_refresh_network_discovery() {
    VLOG_INFO(kTarget, "force refresh network discovery");
    {
        // Both locks are dropped before the start below, which takes them again; std::mutex is not
        // recursive. Idle lets that start pass even while a phase runs.
        std::lock_guard pl(phase_mutex_);
        std::lock_guard sl(store_mutex_);
        mdns_hosts_.clear();
        subnet_hosts_.clear();
        phase_ = Phase::Idle;
    }
    start_network_discovery(true);
}

SmbDiscoverySnapshot SmbDiscovery::snapshot() {
    std::lock_guard pl(phase_mutex_);
    std::lock_guard sl(store_mutex_);
    return {phase_ == Phase::Running, mdns_hosts_, subnet_hosts_};
}

void SmbDiscovery::stop() noexcept {
    std::vector<PhaseThread> phases;
    {
        std::lock_guard tl(threads_mutex_);
        stopped_ = true;
        // Moved out so that the threads are joined with no lock held; a second call finds an empty
        // list.
        phases = std::move(phases_);
    }
    {
        // Set under wake_mutex_, or the browse could test its condition, miss the notify and sleep
        // on to the deadline.
        std::lock_guard wl(wake_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    phases.clear();  // joins
}

void SmbDiscovery::run_phase() {
    // Each thread has its own guard, since an exception leaving a thread's function ends the
    // program. The outer one covers a spawn that throws, so the phase still reaches Finished and
    // later starts are not refused.
    guarded([this] {
        auto browse = core::spawn_named_thread(
            "smb-mdns", [this](std::stop_token) { guarded([this] { mdns_browse(); }); });
        auto scan = core::spawn_named_thread("smb-scan",
                                             [this](std::stop_token) { guarded([this] { subnet_scan(); }); });
        browse.join();
        scan.join();
    });
    std::lock_guard pl(phase_mutex_);
    if (phase_ == Phase::Running) phase_ = Phase::Finished;
}

void SmbDiscovery::mdns_browse() {
    // Filled on the stack's thread; outlives the daemon.
    std::deque<MdnsEvent> events;
    MdnsDaemonConfig config;
    config.allow_interfaces = deps_.mdns_allow_interfaces;
    auto daemon = MdnsDaemon::create(std::move(config));
    if (!daemon) {
        VLOG_WARN(kTarget, "mDNS daemon could not be created: {}", daemon.error().message);
        return;
    }
    std::vector<int> browses;
    for (const char* type : kSmbServiceTypes) {
        // The callback only queues; the blocking port probes run on the browse thread.
        auto id = (*daemon)->browse(type, [this, &events](MdnsEvent e) {
            if (e.kind != MdnsEvent::Kind::Resolved) return;
            std::lock_guard lk(wake_mutex_);
            events.push_back(std::move(e));
            wake_.notify_all();
        });
        if (!id)
            VLOG_WARN(kTarget, "mDNS browse failed for {}: {}", type, id.error().message);
        else
            browses.push_back(*id);
    }
    if (browses.empty()) return;
    std::vector<std::string> accepted;
    const auto deadline = std::chrono::steady_clock::now() + timings_.browse_window;
    for (;;) {
        std::optional<MdnsEvent> next;
        {
            std::unique_lock lk(wake_mutex_);
            wake_.wait_until(lk, deadline, [&] { return !events.empty() || stopping_.load(); });
            if (!events.empty()) {
                next = std::move(events.front());
                events.pop_front();
            }
        }
        // Events still queued at the deadline are handled, as the wait returns at once while the
        // queue holds any. Time ends the loop only when the queue is drained; stop() ends it with
        // events left.
        if (stopping_.load() || (!next && std::chrono::steady_clock::now() >= deadline)) break;
        // Called without wake_mutex_, as each address may take the full connect timeout and the
        // callback needs that lock.
        if (next) accept_mdns_service(next->service, accepted);
    }
    for (int id : browses) (*daemon)->stop_browse(id);
    VLOG_INFO(kTarget, "mDNS browse finished");
}

void SmbDiscovery::accept_mdns_service(const MdnsService& s, std::vector<std::string>& accepted) {
    std::string host = service_host(s);
    if (host.empty()) {
        if (s.addresses.empty()) return;
        host = s.addresses.front();
    }
    // One host may announce several service types; the first verified one decides its name and
    // model.
    if (std::ranges::find(accepted, host) != accepted.end()) return;
    std::optional<std::string> verified;
    for (const auto& a : s.addresses)
        if (probe_smb_port(a, timings_.smb_connect_timeout)) {
            verified = a;
            break;
        }
    // Another resolution of this host within the window may still answer.
    if (!verified) return;
    accepted.push_back(host);
    // "My NAS._smb._tcp.local." gives "My NAS"; with no dot, npos keeps the whole text.
    const auto dot = s.full_name.find('.');
    const std::string name(core::trim(std::string_view(s.full_name).substr(0, dot)));
    if (name.empty()) return;
    DiscoveredSmbHost h{name, "\\\\" + (is_ipv4_text(host) ? *verified : host), service_model(s)};
    VLOG_INFO(kTarget, "mDNS: {} → {}", h.name, h.path);
    std::lock_guard sl(store_mutex_);
    if (!has_path(mdns_hosts_, h.path)) mdns_hosts_.push_back(std::move(h));
}

void SmbDiscovery::subnet_scan() {
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::uint32_t> local;
    if (auto adapters =
            deps_.adapters ? deps_.adapters() : core::Result<std::vector<platform::netif::Adapter>>{})
        for (const auto& ad : *adapters) {
            // Passes over loopback (127.x) and link-local (0xA9FE is 169.254) and takes the first
            // address left, in adapter order.
            for (const auto& a : ad.ipv4)
                if (a.addr != 0 && (a.addr >> 24) != 127 && (a.addr >> 16) != 0xA9FE) {
                    local = a.addr;
                    break;
                }
            if (local) break;
        }
    if (!local) {
        VLOG_WARN(kTarget, "subnet scan: no active IPv4 interface");
        return;
    }
    const std::uint32_t a = *local >> 24, b = (*local >> 16) & 255, c = (*local >> 8) & 255;
    VLOG_INFO(kTarget, "subnet scan: {}.{}.{}.0/24 (concurrency={})", a, b, c, kSubnetScanConcurrency);
    std::mutex scan_mutex;  // "subnet scan lock"
    std::vector<DiscoveredSmbHost> found;
    // Batches start at 1, 33, 65 and so on to 225; the last holds 30 hosts.
    for (int first = 1; first <= kSubnetHosts; first += kSubnetScanConcurrency) {
        // Returns before the store step, so a stopped scan leaves the stored list as it was.
        if (stopping_.load()) return;
        std::vector<std::jthread> workers;
        for (int host = first; host < first + kSubnetScanConcurrency && host <= kSubnetHosts; ++host) {
            // host is captured by value because the loop changes it; the other locals go by
            // reference, which holds as the batch is joined before they end.
            workers.push_back(core::spawn_named_thread("smb-probe", [&, host](std::stop_token) {
                const auto ip = fmt::format("{}.{}.{}.{}", a, b, c, host);
                if (!probe_smb_port(ip, timings_.smb_connect_timeout)) return;
                std::string name;
                if (auto n = netbios_host_name(ip, timings_.netbios_timeout)) {
                    name = *n;
                    while (!name.empty() && name.back() == '\0') name.pop_back();
                    name = std::string(core::trim(name));
                }
                if (name.empty()) name = fmt::format("SMB host ({})", ip);
                const auto path = "\\\\" + ip;
                std::lock_guard lk(scan_mutex);
                if (has_path(found, path)) return;
                VLOG_INFO(kTarget, "subnet scan: {} → \\\\{}", name, ip);
                found.push_back({std::move(name), path, std::nullopt});
            }));
        }
        workers.clear();  // joins the batch
    }
    std::size_t count = 0;
    {
        std::lock_guard sl(store_mutex_);
        subnet_hosts_ = std::move(found);
        count = subnet_hosts_.size();
    }
    VLOG_INFO(
        kTarget, "subnet scan finished in {}ms, {} host(s)",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count(),
        count);
}

}  // namespace velmora::discovery
