/*
 * Finds network players by asking each host of one /24 for its status page and keeps the shared
 * renderer registry in step with the answers. The loop coroutine drives it all: start-up sweeps
 * first, then periods that run a health check when one is due and a sweep when the backoff allows
 * it. A sweep probes hosts concurrently, adds new players under the registry lock, and after
 * releasing it publishes the list and starts the volume monitor. A health check asks known players
 * one at a time and drops those that keep failing. Both await requests with the lock released, so
 * registry entries are looked up again afterwards.
 */
#include "discovery/bluesound_discovery.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostic_log.hpp"
#include "core/lock_holder.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "discovery/discovery_event_sink.hpp"
#include "discovery/network_interfaces.hpp"
#include "discovery/startup_passes.hpp"
#include "platform/netif/netif.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::discovery {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "velmora_connector_core::bluesound";

asio::awaitable<void> sleep_for(core::Millis d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Folds ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// names pass through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The registry with the holder recorded; a poisoned lock is taken over.
struct Tables {
    // The default argument records the caller's source location, so the holder entry points at the
    // code that took the lock rather than at this constructor.
    explicit Tables(renderers::RendererState& s, std::source_location loc = std::source_location::current())
        : lock(s.tables.lock_take_over()), scope(s.holder, "app_state", loc) {}
    renderers::RegistryTables* operator->() { return &*lock; }
    // Declaration order matters: the lock is taken before the holder is recorded, and on
    // destruction the holder record goes first, while the lock is still held.
    core::GuardedLock<renderers::RegistryTables> lock;
    core::LockHolderScope scope;
};

// The caller must hold the registry lock. The copy lets the list be handed to the sink after the
// lock is released.
std::vector<renderers::Renderer> copy_all(renderers::RegistryTables& t) {
    std::vector<renderers::Renderer> out;
    out.reserve(t.renderers.size());
    for (const auto& [id, r] : t.renderers) out.push_back(r);
    return out;
}
bool is_subnet_prefix(std::string_view s) {
    int parts = 0;
    while (true) {
        const auto dot = s.find('.');
        const auto octet = s.substr(0, dot);
        auto n = core::parse_int<unsigned>(octet);
        if (!n || *n > 255 || octet.size() > 3) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts == 3;
}

// A variable set to an empty string counts as unset. The view points into the environment's own
// storage, so callers copy what they keep.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string_view(v);
}
}  // namespace

BluesoundDiscoverySettings bluesound_sweep_from_env() {
    BluesoundDiscoverySettings s;
    if (auto v = env("VELMORA_BLUOS_SWEEP")) {
        const auto word = lower(*v);
        if (word == "0" || word == "false" || word == "off" || word == "no") s.sweep_enabled = false;
    }
    if (auto v = env("VELMORA_BLUOS_SUBNET"); v && is_subnet_prefix(*v)) s.prefix = std::string(*v);
    return s;
}

std::string bluesound_renderer_id(std::string_view ip) {
    std::string id = "bluesound-";
    for (char c : ip) id += c == '.' ? '-' : c;
    return id;
}

BluosIdentity bluesound_identity(std::string_view ip, std::optional<std::string_view> sync) {
    std::optional<std::string> brand, model, name;
    if (sync) {
        // Attributes are looked up under both spellings of the root element, and the model also as
        // a child tag, before a fallback is used.
        brand = devices::bluesound_attr_text(*sync, "SyncStatus", "brand");
        if (!brand) brand = devices::bluesound_attr_text(*sync, "syncstatus", "brand");
        model = devices::bluesound_attr_text(*sync, "SyncStatus", "modelName");
        if (!model) model = devices::bluesound_attr_text(*sync, "syncstatus", "modelName");
        if (!model) model = devices::bluesound_tag_text(*sync, "modelName");
        name = devices::bluesound_tag_text(*sync, "name");
    }
    // Without a name tag, brand and model are joined unless the model already holds the brand,
    // ignoring case: "Acme" and "One" give "Acme One", while "Acme" and "ACME One" give "ACME
    // One".
    if (!name) {
        if (brand && model)
            name = lower(*model).find(lower(*brand)) != std::string::npos ? *model : *brand + " " + *model;
        else if (model)
            name = model;
        else if (brand)
            name = brand;
    }
    return BluosIdentity{name.value_or(fmt::format("BluOS Player ({})", ip)), model.value_or("BluOS Player"),
                         brand.value_or("BluOS")};
}

// The backoff is built from t_, not from the moved-from parameter, so t_ must stay declared before
// backoff_ in the class.
BluesoundDiscovery::BluesoundDiscovery(renderers::RendererState& state, DiscoveryEventSink& sink,
                                       LanInterfaces& lan, const devices::BluesoundClient& client,
                                       devices::PollMonitors& monitors, core::EventSink& page,
                                       BluesoundDiscoverySettings settings, BluesoundDiscoveryTimings timings,
                                       devices::VolumePollTimings poll, const core::Clock& clock)
    : state_(state),
      sink_(sink),
      lan_(lan),
      client_(client),
      monitors_(monitors),
      page_(page),
      settings_(std::move(settings)),
      t_(std::move(timings)),
      poll_(poll),
      backoff_(clock, t_.period, t_.backoff_cap, "[BluOS] sweep", kTarget) {}

// Looks at the registry rather than at the last sweep's result, so a player that was already
// registered counts as found too.
bool BluesoundDiscovery::has_player() {
    Tables t(state_);
    return std::ranges::any_of(
        t->renderers, [](const auto& e) { return e.second.transport_type == renderers::Family::Bluesound; });
}

asio::awaitable<void> BluesoundDiscovery::bluesound_discovery_loop() {
    const auto n = t_.startup_delays.size();
    // Null when sweeping is off or there are no start-up delays, so a process that makes no
    // start-up sweeps never records any.
    auto* passes = settings_.sweep_enabled && n > 0 ? settings_.startup_passes : nullptr;
    // A watchdog relaunch takes the sweeps of the process it replaces as its own.
    const bool swept = passes && passes->ran_recently(StartupSearch::BluosSweeps);
    if (passes && !swept) passes->record(StartupSearch::BluosSweeps);
    for (std::size_t i = 0; i < n && !swept; ++i) {
        co_await sleep_for(t_.startup_delays[i]);
        VLOG_INFO(kTarget, "[BluOS] Aggressive probe {}/{}", i + 1, n);
        co_await probe_bluesound_subnet();
    }
    const bool found = has_player();
    if (found && passes) passes->found(StartupSearch::BluosSweeps);
    // The start-up sweeps count as one pass for the backoff, even when they were skipped because
    // the replaced process had made them.
    backoff_.after_pass(found, n > 0 && settings_.sweep_enabled);
    std::uint32_t cycle = 0;
    for (;;) {
        co_await sleep_for(t_.period);
        ++cycle;
        // The check runs before the sweep, so a player removed here is no longer known and can be
        // probed again in the same period. With the defaults, checks are at least 150 seconds
        // apart; a health_every of 0 turns them off and also avoids a division by zero.
        if (t_.health_every != 0 && cycle % t_.health_every == 0) {
            VLOG_DEBUG(kTarget, "[BluOS] Health check cycle {}", cycle);
            co_await health_check();
        }
        const bool sweep = settings_.sweep_enabled && backoff_.probe_due(true, probed_networks(lan_));
        if (sweep) co_await probe_bluesound_subnet();
        backoff_.after_pass(has_player(), sweep);
    }
}

asio::awaitable<void> BluesoundDiscovery::probe_bluesound_subnet() {
    // Repeated here because the method is public and can be called without going through the loop.
    if (!settings_.sweep_enabled) co_return;
    std::string prefix;
    if (settings_.prefix) {
        prefix = *settings_.prefix;
    } else {
        const auto local = lan_.local_ipv4_via_default_route();
        if (!local) {
            VLOG_WARN(kTarget, "[BluOS] Could not determine local IP — skipping probe");
            co_return;
        }
        const auto text = platform::netif::ipv4_to_string(*local);
        prefix = text.substr(0, text.rfind('.'));
    }
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, probe_bluesound_device(std::string()), asio::deferred));
    std::vector<Op> ops;
    // Hosts 0 and 255 are left out as the network and broadcast addresses of a /24.
    for (int host = 1; host <= 254; ++host) {
        auto candidate = fmt::format("{}.{}", prefix, host);
        bool known = false;
        {
            // Registered players are skipped, as the health check already covers them. The inner
            // block releases the lock before the probes are awaited.
            Tables t(state_);
            for (const auto& [id, r] : t->renderers)
                if (r.ip == candidate && r.transport_type == renderers::Family::Bluesound) known = true;
        }
        if (!known)
            ops.push_back(asio::co_spawn(ex, probe_bluesound_device(std::move(candidate)), asio::deferred));
    }
    if (ops.empty()) co_return;
    // Deferred operations start only here, so up to 254 probes run at once. Waiting for all means
    // the slowest host sets the length of the sweep.
    auto [order, errors, found] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t i = 0; i < found.size(); ++i) {
        // Results are indexed by launch position, not by completion. A probe that threw has its
        // exception in errors and is skipped like a host that did not answer, without ending the
        // sweep.
        if (errors[i] || !found[i]) continue;
        auto& r = *found[i];
        std::vector<renderers::Renderer> list;
        {
            Tables t(state_);
            // The registry may have changed while the probes ran, so the id is checked again under
            // the same lock that covers the insertion.
            if (t->renderers.contains(r.id)) continue;
            VLOG_INFO(kTarget, "[BluOS] discovered: {} ({}) at {} [{}]", r.name, r.model, r.ip,
                      r.manufacturer);
            core::log_discovery_diagnostic(
                fmt::format("{}@{}", r.name, r.ip), fmt::format("BluOS device found: {}", r.name),
                core::Json{{"ip", r.ip}, {"type", "bluesound"}, {"model", r.model}, {"mfr", r.manufacturer}});
            t->renderers.emplace(r.id, r);
            list = copy_all(*t.lock);
        }
        sink_.renderers_updated(list);
        start_monitor(r.id, r.ip);
    }
}

// The address is captured by value because the callback can outlive the reference passed in. It
// also captures this, so the discovery object must outlive any use of the callback.
void BluesoundDiscovery::start_monitor(const std::string& id, const std::string& ip) {
    monitors_.start_poll_monitor(id, [this, ip](devices::PollClaim claim) {
        return devices::bluesound_poll_monitor(std::move(claim), client_, ip, page_, poll_);
    });
}

asio::awaitable<std::optional<renderers::Renderer>> BluesoundDiscovery::probe_bluesound_device(
    std::string ip) const {
    const auto limit = client_.timings().probe;
    auto status = co_await client_.get(client_.command_url(ip, "/Status"), limit);
    if (!status || status->status < 200 || status->status > 299) co_return std::nullopt;
    // A 2xx reply is not enough, since any web server may give one; the body must hold one of
    // these markers. "<status" has no closing bracket so that a tag with attributes matches too.
    const auto low = lower(status->body);
    if (low.find("<status") == std::string::npos && low.find("<state>") == std::string::npos &&
        low.find("<syncstatus") == std::string::npos)
        co_return std::nullopt;
    auto sync = co_await client_.get(client_.command_url(ip, "/SyncStatus"), limit);
    // The body is a view into sync, which must stay alive until the identity has been built. A
    // failed second request still yields a player, with the fallback names.
    std::optional<std::string_view> body;
    if (sync && sync->status >= 200 && sync->status <= 299) body = sync->body;
    const auto who = bluesound_identity(ip, body);
    VLOG_DEBUG(kTarget, "[BluOS] probe {} → name='{}' model='{}' brand='{}'", ip, who.name, who.model,
               who.brand);
    renderers::Renderer r;
    r.id = bluesound_renderer_id(ip);
    r.name = who.name;
    r.location = client_.command_url(ip, "/");
    r.ip = ip;
    r.control_url = r.location;
    r.model = who.model;
    r.manufacturer = who.brand;
    r.transport_type = renderers::Family::Bluesound;
    r.can_play = true;
    co_return r;
}

asio::awaitable<void> BluesoundDiscovery::health_check() {
    // Ids and addresses are copied out so that no lock is held during the requests.
    std::vector<std::pair<std::string, std::string>> targets;
    {
        Tables t(state_);
        for (const auto& [id, r] : t->renderers)
            if (r.transport_type == renderers::Family::Bluesound) targets.emplace_back(id, r.ip);
    }
    std::vector<std::string> removals;
    for (const auto& [id, ip] : targets) {
        auto reply = co_await client_.get(client_.command_url(ip, "/SyncStatus"), client_.timings().probe);
        const bool ok = reply && reply->status >= 200 && reply->status <= 299;
        Tables t(state_);
        auto it = t->renderers.find(id);
        // The player left the registry during the request, so its count is dropped and a later
        // return starts from zero.
        if (it == t->renderers.end()) {
            failures_.erase(id);
            continue;
        }
        if (ok) {
            failures_.erase(id);
            continue;
        }
        // A new entry starts at 0, so with a threshold of 3 the counts run 1, 2, 3 and the third
        // failure removes the player; one good reply in between clears the count.
        const auto count = ++failures_[id];
        if (count >= t_.failure_threshold) {
            VLOG_INFO(kTarget, "[BluOS] removing {} at {} after {} failed health checks", it->second.name, ip,
                      count);
            core::write_diagnostic_event(
                "warn", "discovery", fmt::format("Device offline: {}", it->second.name),
                core::Json{{"ip", ip},
                           {"reason", fmt::format("{} consecutive health check failures", count)}});
            // Erasing waits until every target has been checked, so that several lost players
            // cause a single list update.
            removals.push_back(id);
            failures_.erase(id);
        } else {
            VLOG_DEBUG(kTarget, "[BluOS] health check failed for {} ({}/{})", id, count,
                       t_.failure_threshold);
        }
    }
    if (removals.empty()) co_return;
    std::vector<renderers::Renderer> list;
    {
        Tables t(state_);
        for (const auto& id : removals) t->renderers.erase(id);
        list = copy_all(*t.lock);
    }
    sink_.renderers_updated(list);
}

}  // namespace velmora::discovery
