/*
 * Finds the AVTransport control URL of a registered renderer and sends actions to it, repairing
 * the registry entry when that URL is missing, doubtful or no longer answers. resolve_control_url
 * reads the entry and, when it can't use it, has re_resolve_control_url work through a description
 * refresh, a probe of candidate ports and a probe steered by a device match. Those steps report
 * through the shared RendererState, so callers read the entry again after them. Fetches and probes
 * run with the registry guard released, which is why entries are looked up by id anew before each
 * write. The awaited forms at the end follow the same path and hand the blocking parts to an
 * ElasticPool.
 */
#include "upnp/control_url.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/elastic_call.hpp"
#include "core/log.hpp"
#include "renderers/peer_policy.hpp"
#include "renderers/renderer_capabilities.hpp"
#include "renderers/renderer_registry.hpp"
#include "upnp/control_url_await.hpp"
#include "upnp/description.hpp"

namespace velmora::upnp {

namespace {
constexpr const char* kTarget = "velmora_connector_core::control_url";
constexpr const char* kUpnpTarget = "velmora_connector_core::upnp";
constexpr int kAttempts = 2;

// Either sign is enough: an entry whose family has changed still counts while its id has the RAAT
// form. The answer decides whether re-resolving may end in the settle wait.
bool is_raat(std::string_view id, const renderers::TransportType& transport_type) {
    return renderers::has_raat_id(id) || transport_type == renderers::Family::Raat;
}

// One description fetch under the refresh's limit, on the registry's
// deadline runner (counted against the device's host); absent when the limit
// passed or the runner refused it. A fetch that runs over finishes on its
// runner thread and is dropped.
std::optional<core::Result<renderers::Renderer>> fetch_within(renderers::RendererState& state,
                                                              const renderers::DeviceUrl& url,
                                                              const ControlUrlOptions& opt) {
    // The lambda owns copies of the URL and the description options because a fetch that runs over
    // the limit outlives this call; captured references would dangle on the runner thread.
    auto r = core::run_on_helpers_coded<core::Result<renderers::Renderer>>(
        state.description_calls,
        [url, dopt = opt.description]() -> core::IoResult<core::Result<renderers::Renderer>> {
            return fetch_device_description(url, nullptr, dopt);
        },
        opt.fetch_limit, core::HelperCall{.source = "describe:" + url.host()});
    if (!r) {
        VLOG_DEBUG(kTarget, "[resolve_control_url] description fetch of {} not answered: {}", url.text(),
                   r.error().message);
        return std::nullopt;
    }
    // Two layers reach the caller: an absent optional means no answer in time, while a present one
    // may still hold the fetch's own error. Both must be tested before the renderer is used.
    return std::move(*r);
}
}  // namespace

// Decides whether a failed action is worth a URL refresh and a second send. The match is on the
// exact code, and a code added here makes the same action go out twice, also where the device had
// received the first one before a timeout.
bool is_connection_error(const core::Error& e) {
    static constexpr std::string_view kCodes[] = {"builder", "send",    "connect",         "dns",
                                                  "tls",     "timeout", "connect_timeout", "body_timeout"};
    return std::ranges::find(kCodes, e.code) != std::end(kCodes);
}

// A control URL counts when the entry has a description location or when the URL lacks the
// Sonos-style form for its IP. Otherwise an OpenHome playlist URL alone gives true, even with no
// control URL present, so callers that need the control URL must test for it separately.
bool control_url_trusted(const renderers::Renderer& r) {
    if (r.control_url && (r.location.has_value() || !is_sonos_style_control_url(*r.control_url, r.ip)))
        return true;
    return r.openhome_playlist_url.has_value();
}

core::Result<RendererEndpointSummary> lookup_renderer_summary(renderers::RendererState& state,
                                                              std::string_view id) {
    auto res = renderers::resolve_renderer_id(state, id);
    if (!res) return std::unexpected(res.error());
    const auto& r = res->renderer;
    return RendererEndpointSummary{r.control_url, r.openhome_playlist_url, r.ip, r.transport_type,
                                   r.name,        control_url_trusted(r)};
}

// An error means the id did not resolve; an empty optional means the renderer is known but has no
// control URL. Trust is not considered.
core::Result<std::optional<renderers::DeviceUrl>> lookup_control_url(renderers::RendererState& state,
                                                                     std::string_view id) {
    auto s = lookup_renderer_summary(state, id);
    if (!s) return std::unexpected(s.error());
    return s->control_url;
}

// Takes the id as the exact map key, without the resolution step of lookup_renderer_summary. False
// also covers a guard that was not obtained, and an untrusted control URL still gives true.
bool has_control_endpoint(renderers::RendererState& state, std::string_view id) {
    auto g = state.lock_or_skip();
    if (!g) return false;
    auto it = (*g)->renderers.find(std::string(id));
    if (it == (*g)->renderers.end()) return false;
    return it->second.control_url || it->second.openhome_playlist_url;
}

// True means the entry has some endpoint at the end, not that the URL changed: a description that
// yields only an OpenHome playlist URL is a success too. When no description is obtained the entry
// stays untouched.
bool refresh_control_url(renderers::RendererState& state, const std::string& id,
                         const ControlUrlOptions& opt) {
    std::string ip, name;
    std::optional<renderers::DeviceUrl> location, old_url;
    {
        // What the fetches need is copied out in this block, so the guard is not held while they
        // wait on the device.
        auto g = state.lock_or_skip();
        if (!g) return false;
        auto it = (*g)->renderers.find(id);
        if (it == (*g)->renderers.end() || it->second.ip.empty()) return false;
        auto& r = it->second;
        if (r.transport_type == renderers::Family::LocalNative) {
            VLOG_WARN(kUpnpTarget, "[resolve_control_url] skipping UPnP refresh for local-native '{}'",
                      r.name);
            return false;
        }
        ip = r.ip;
        location = r.location;
        name = r.name;
        old_url = r.control_url;
    }
    std::vector<std::uint16_t> extra;
    {
        // A RAAT port widens the candidate list; zero is treated as no port.
        auto g = state.lock_or_skip();
        if (g) {
            if (auto it = (*g)->renderers.find(id);
                it != (*g)->renderers.end() && it->second.raat_port && *it->second.raat_port != 0)
                extra.push_back(*it->second.raat_port);
        }
    }
    std::optional<renderers::Renderer> described;
    // The known location goes first because it names the exact document; the candidates are
    // guesses built from the IP.
    if (location) {
        auto d = fetch_within(state, *location, opt);
        if (!d)
            VLOG_WARN(kUpnpTarget, "[upnp] descriptor refresh timed out for '{}' at {}", name,
                      location->text());
        else if (!*d)
            VLOG_WARN(kUpnpTarget, "[upnp] descriptor refresh failed for '{}' at {}: {}", name,
                      location->text(), d->error().message);
        else
            described = std::move(**d);
    }
    // Candidates are tried one after another and the first description wins. Each try may use up
    // the whole fetch limit: with a known location and four candidates, a silent device costs up
    // to five limits.
    if (!described) {
        for (const auto& [port, path] : description_url_candidates(extra)) {
            const auto url = renderers::DeviceUrl::at(ip, port, path);
            auto d = url ? fetch_within(state, *url, opt) : std::nullopt;
            if (!d || !*d) continue;
            described = std::move(**d);
            break;
        }
    }
    if (!described) return false;
    std::optional<renderers::Renderer> merged;
    {
        auto g = state.lock_or_skip();
        if (g) {
            // The entry may have been removed while the fetches ran, so the earlier iterator can't
            // be reused and a missing id is skipped.
            if (auto it = (*g)->renderers.find(id); it != (*g)->renderers.end()) {
                // The old endpoints go only now that a description is in hand:
                // a player that is briefly unreachable keeps working ones.
                it->second.control_url.reset();
                it->second.volume_url.reset();
                it->second.can_play = false;
                // Only endpoints and capabilities: the id, name, ip, model and
                // manufacturer of a registered renderer stay as they are.
                transport_preference(it->second, *described);
                merge_openhome_from(it->second, *described);
                // The copy lets the detection be logged after the guard is released.
                merged = it->second;
            }
        }
    }
    if (merged) log_openhome_detection(*merged);
    // Compares with the URL read before the fetches, so a refresh that confirms the same address
    // logs nothing.
    if (described->control_url && described->control_url != old_url)
        VLOG_INFO(kUpnpTarget, "[upnp] control_url_refreshed device='{}' old='{}' new='{}'", name,
                  renderers::url_text(old_url), described->control_url->text());
    return has_control_endpoint(state, id);
}

// Unlike refresh_control_url, this merges into the entry without clearing its endpoints first. It
// returns nothing; the caller checks the registry for the outcome.
void on_demand_upnp_upgrade(const std::string& ip, const std::string& id, renderers::RendererState& state,
                            const std::vector<std::uint16_t>& known_ports, const ControlUrlOptions& opt) {
    for (const auto& [port, path] : description_url_candidates(known_ports)) {
        const auto url = renderers::DeviceUrl::at(ip, port, path);
        auto fetched = url ? fetch_within(state, *url, opt) : std::nullopt;
        if (!fetched || !*fetched) continue;
        const auto& described = *fetched;
        VLOG_INFO(kUpnpTarget, "[on-demand probe] SOOD→UPnP upgrade: {} at {} (port {}) → control_url={}",
                  described->name, ip, port, renderers::url_text(described->control_url));
        std::optional<renderers::Renderer> merged;
        {
            auto g = state.lock_or_skip();
            if (!g) return;
            if (auto it = (*g)->renderers.find(id); it != (*g)->renderers.end()) {
                merge_described_renderer(it->second, *described);
                merged = it->second;
            }
        }
        if (merged) {
            log_openhome_detection(*merged);
            VLOG_INFO(kUpnpTarget, "[on-demand probe] renderer {} upgraded: can_play={}, avt={}, openhome={}",
                      id, merged->can_play, merged->control_url.has_value(),
                      merged->openhome_playlist_url.has_value());
        }
        // The first description obtained ends the search, even if it brought no control URL or the
        // entry has gone meanwhile.
        return;
    }
    VLOG_INFO(kUpnpTarget, "[on-demand probe] no UPnP description found for {} on any port", ip);
}

// Runs from cheap to costly steps and stops once an endpoint is present. Blocks the calling thread
// for the fetches, the probes and, for RAAT renderers, up to about `wait` more.
void re_resolve_control_url(renderers::RendererState& state, const std::string& id, core::Millis wait,
                            const ControlUrlOptions& opt) {
    std::string ip, name;
    renderers::TransportType transport_type;
    {
        auto g = state.lock_or_skip();
        if (!g) return;
        auto it = (*g)->renderers.find(id);
        if (it == (*g)->renderers.end()) return;
        // Nothing to repair on a trusted entry, and without an IP there is no address to probe.
        if (control_url_trusted(it->second) || it->second.ip.empty()) return;
        ip = it->second.ip;
        transport_type = it->second.transport_type;
        name = it->second.name;
    }
    if (transport_type == renderers::Family::LocalNative) {
        VLOG_WARN(kTarget, "[resolve_control_url] skipping UPnP resolve for local-native '{}'", name);
        return;
    }
    // A hook in the options replaces the built-in refresh, and its result is believed without
    // another look at the registry.
    const bool refreshed =
        opt.refresh_control_url ? opt.refresh_control_url(state, id) : refresh_control_url(state, id, opt);
    if (refreshed) return;

    std::vector<std::uint16_t> known;
    {
        auto g = state.lock_or_skip();
        if (g) {
            if (auto it = (*g)->renderers.find(id);
                it != (*g)->renderers.end() && it->second.raat_port && *it->second.raat_port != 0)
                known.push_back(*it->second.raat_port);
        }
    }
    if (opt.on_demand_upnp_upgrade)
        opt.on_demand_upnp_upgrade(ip, id, state, known);
    else
        on_demand_upnp_upgrade(ip, id, state, known, opt);
    // An untrusted control URL still in the entry counts as an endpoint here and ends the search.
    if (has_control_endpoint(state, id)) return;

    std::optional<renderers::Renderer> copy;
    {
        auto g = state.lock_or_skip();
        if (g) {
            if (auto it = (*g)->renderers.find(id); it != (*g)->renderers.end()) copy = it->second;
        }
    }
    // Works on a copy so that the match lookup runs without the guard.
    if (copy) {
        auto match = renderers::fetch_device_match(*copy, *state.device_match_cache,
                                                   state.settings.cloud_api_base, opt.probes.timings);
        if (match) {
            VLOG_INFO(
                kTarget, "[resolve_control_url] intelligence guidance for '{}': transport={}", name,
                match->transport ? fmt::format("Some(\"{}\")", *match->transport) : std::string("None"));
            {
                auto g = state.lock_or_skip();
                if (g) {
                    if (auto it = (*g)->renderers.find(id); it != (*g)->renderers.end())
                        renderers::apply_intelligence_match(it->second, *match);
                }
            }
            // The matched transport steers the probe; the guard is taken again only afterwards to
            // store what was found.
            auto found = renderers::probe_bluesound_then_openhome(ip, match->transport, known, opt.probes);
            auto g = state.lock_or_skip();
            if (g) {
                if (auto it = (*g)->renderers.find(id); it != (*g)->renderers.end()) {
                    auto& r = it->second;
                    // The probe checked its URLs against `ip`: taken while the entry keeps it.
                    const auto on_entry_host = [&](const std::optional<renderers::DeviceUrl>& url) {
                        return url && url->host() == r.ip;
                    };
                    // A Bluesound find sets the family and leaves the control URL alone, so the
                    // next attempt in resolve_control_url can stop with the Bluesound message
                    // instead of probing again.
                    if (found.bluesound) {
                        r.transport_type = renderers::Family::Bluesound;
                    } else if (on_entry_host(found.avt_control_url)) {
                        r.control_url = found.avt_control_url;
                    }
                    // Checked independently and last: when the probe finds both Bluesound and an
                    // OpenHome playlist on the entry's host, the family ends as OpenHome.
                    if (on_entry_host(found.openhome_playlist_url)) {
                        r.openhome_playlist_url = found.openhome_playlist_url;
                        r.transport_type = renderers::Family::OpenHome;
                    }
                }
            }
        }
    }
    if (has_control_endpoint(state, id)) return;
    // Uses the family read at the start, so a change made by the steps above does not cancel the
    // wait.
    if (wait.count() == 0 || !is_raat(id, transport_type)) return;
    const auto start = std::chrono::steady_clock::now();
    // Waits for another thread to fill in the endpoint. The registry is checked before the
    // deadline, so an upgrade landing during the last sleep still counts. The wait can overrun by
    // about a step: with wait 1000 ms and step 300 ms it gives up near 1200 ms.
    while (true) {
        std::this_thread::sleep_for(opt.settle_step);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (has_control_endpoint(state, id)) {
            VLOG_INFO(kTarget, "[resolve_control_url] UPnP upgrade completed for '{}' after {}ms", name,
                      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            return;
        }
        if (elapsed >= wait) return;
    }
}

// The order of the checks matters: a trusted control URL is returned before the family is
// examined, so the Bluesound, local-native and OpenHome refusals apply only to entries without
// one. Each refusal returns at once, as re-resolving would not help.
core::Result<renderers::DeviceUrl> resolve_control_url(renderers::RendererState& state, std::string_view id,
                                                       const ControlUrlOptions& opt) {
    const std::string rid(id);
    for (int n = 1; n <= kAttempts; ++n) {
        auto s = lookup_renderer_summary(state, rid);
        if (!s) return std::unexpected(s.error());
        if (s->transport_type == renderers::Family::Unknown)
            return renderers::unknown_family(s->name, s->transport_type);
        // Both tests are needed, since the trust flag can come from an OpenHome playlist URL
        // alone.
        if (s->control_url && s->control_url_trusted) return *s->control_url;
        if (s->transport_type == renderers::Family::Bluesound)
            return core::fail(fmt::format("Device {} uses Bluesound HTTP transport, not UPnP SOAP", s->name));
        if (s->transport_type == renderers::Family::LocalNative)
            return core::fail(
                fmt::format("local-native renderer '{}' requires exclusive playback — UPnP control on "
                            "loopback is not used",
                            s->name));
        if (s->openhome_playlist_url)
            return core::fail(
                fmt::format("Device {} uses OpenHome playlist transport, not UPnP AVTransport", s->name));
        if (s->ip.empty())
            return core::fail(
                fmt::format("control_url unavailable for {} — no device IP for re-resolve", s->name));
        VLOG_WARN(kTarget,
                  "[Transport] control_url empty for {} — attempting re-resolve from {} (attempt {}/{})",
                  s->name, s->ip, n, kAttempts);
        // The first attempt never waits. Only the second gives a RAAT renderer the settle time,
        // for an upgrade that may be running elsewhere.
        const core::Millis wait =
            (n == 2 && is_raat(rid, s->transport_type)) ? opt.raat_settle : core::Millis{0};
        re_resolve_control_url(state, rid, wait, opt);
        // Trust is not asked again: a control URL that survived the attempt is returned even if it
        // was doubtful before.
        if (auto url = lookup_control_url(state, rid); url && *url) return **url;
    }
    // Read once more only to put the renderer's name in the message; the id stands in if the
    // lookup fails.
    auto s = lookup_renderer_summary(state, rid);
    return core::fail(
        fmt::format("control_url unavailable for {} — device may be offline", s ? s->name : rid));
}

namespace {
// After an action failed at the connection level: the description is read
// again and the control URL resolved anew. Blocking.
core::Result<renderers::DeviceUrl> refresh_after_connect_failure(
    renderers::RendererState& state, const std::string& id, std::string_view action,
    const renderers::DeviceUrl& url, const std::string& error_text, const ControlUrlOptions& opt) {
    VLOG_WARN(
        kTarget,
        "[Transport] SOAP {} connect failure for {} at {} — refreshing control_url from descriptor ({})",
        action, id, url.text(), error_text);
    // Must come before the resolve, which would otherwise return the trusted URL that just failed.
    // The result is ignored: after a failed refresh the entry keeps its old URL, and the second
    // send may go to the same address.
    if (opt.refresh_control_url)
        opt.refresh_control_url(state, id);
    else
        refresh_control_url(state, id, opt);
    return resolve_control_url(state, id, opt);
}
}  // namespace

// Sends the action at most twice. The second result is final, whatever its error.
core::Result<std::string> avtransport_action_with_url_refresh(renderers::RendererState& state,
                                                              std::string_view id, std::string_view action,
                                                              std::string_view args_xml,
                                                              const ControlUrlOptions& opt) {
    auto url = resolve_control_url(state, id, opt);
    if (!url) return std::unexpected(url.error());
    auto res = send_soap_action(*url, kAvTransport, action, args_xml, opt.soap);
    if (res) return res;
    // Other errors go straight back, as a new address would not change them.
    if (!is_connection_error(res.error())) return res;
    auto url2 = refresh_after_connect_failure(state, std::string(id), action, *url, res.error().message, opt);
    if (!url2) return std::unexpected(url2.error());
    return send_soap_action(*url2, kAvTransport, action, args_xml, opt.soap);
}

boost::asio::awaitable<core::Result<renderers::DeviceUrl>> resolve_control_url(
    core::ElasticPool* calls, renderers::RendererState& state, const std::string& id,
    const ControlUrlOptions& opt) {
    // The usual case is answered from the registry on the coroutine's own thread, with no
    // handover.
    if (auto s = lookup_renderer_summary(state, id); s && s->control_url && s->control_url_trusted)
        co_return *s->control_url;
    // The lambda holds references to the state, id and options, so the caller must keep them alive
    // until the await completes.
    co_return co_await core::on_elastic_pool_or_here(calls,
                                                     [&] { return resolve_control_url(state, id, opt); });
}

// Awaited counterpart of the blocking form, with the same limit of two sends. The string arguments
// are references and must outlive the await.
boost::asio::awaitable<core::Result<std::string>> avtransport_action_with_url_refresh(
    AvTransportIo& io, core::ElasticPool* calls, renderers::RendererState& state, const std::string& id,
    const std::string& action, const std::string& args_xml, const ControlUrlOptions& opt) {
    auto url = co_await resolve_control_url(calls, state, id, opt);
    if (!url) co_return std::unexpected(url.error());
    auto res = co_await io.soap(*url, kAvTransport, action, args_xml, opt.soap);
    if (res || !is_connection_error(res.error())) co_return res;
    // The refresh fetches descriptions and may sleep, so it is handed over like the resolve.
    // Capturing `url` and `res` by reference works because the suspended coroutine frame keeps
    // them.
    auto url2 = co_await core::on_elastic_pool_or_here(calls, [&] {
        return refresh_after_connect_failure(state, id, action, *url, res.error().message, opt);
    });
    if (!url2) co_return std::unexpected(url2.error());
    co_return co_await io.soap(*url2, kAvTransport, action, args_xml, opt.soap);
}

}  // namespace velmora::upnp
