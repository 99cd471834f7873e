/*
 * Keeps a listening entry per renderer id and turns it into at most one uploaded report per id. A
 * successful playback arms the entry; from then on transport states start and stop its clock and
 * track ends raise its count. A failed playback, or the end of an armed session, puts the id into
 * a shared set, and only the call that inserts it builds and uploads a report. The entries and the
 * set have separate locks, and the upload itself runs after both are released, with its result
 * going to the log alone.
 */
#include "diagnostics/field_report.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/blocking_call.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "diagnostics/support_bundle.hpp"
#include "renderers/renderer_registry.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::diagnostics {
namespace {
constexpr std::uint64_t kEvidenceMs = 600'000;
constexpr std::uint32_t kEvidenceCompletions = 2;

// Compares before adding, because unsigned addition would wrap to a small total. With a = max - 1
// and b = 5, a exceeds max - 5, so the result is max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// Derived from the id alone. The RAAT test comes first and wins over the prefix; an id that
// matches neither counts as "ssdp".
std::string discovery_method(std::string_view id) {
    if (renderers::has_raat_id(id)) return "sood";
    if (id.starts_with("bluesound-")) return "bluesound_http";
    return "ssdp";
}

// An empty manufacturer or model thus appears in the JSON as null instead of "".
std::optional<std::string> non_empty(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
}
}  // namespace

std::string FieldReport::to_json_text() const {
    auto nullable = [](const std::optional<std::string>& v) {
        return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
    };
    // The ordered type keeps insertion order, so the sequence of these assignments is the key
    // order of the text. Moving a line changes the output.
    core::OrderedJson j = core::OrderedJson::object();
    j["renderer_name"] = renderer_name;
    j["renderer_manufacturer"] = nullable(renderer_manufacturer);
    j["renderer_model"] = nullable(renderer_model);
    j["renderer_udn"] = renderer_udn;
    j["transport_type"] = transport_type;
    j["discovery_method"] = discovery_method;
    j["playback_attempted"] = true;
    j["playback_succeeded"] = playback_succeeded;
    j["failure_reason"] = nullable(failure_reason);
    j["connector_version"] = connector_version;
    j["machine_id_hash"] = machine_id_hash;
    j["playback_duration_ms"] = playback_duration_ms;
    j["consecutive_track_completions"] = consecutive_track_completions;
    j["has_listening_evidence"] = has_listening_evidence;
    return core::dump_compact(j);
}

FieldReport build_field_report(const renderers::Renderer& r, bool succeeded,
                               std::optional<std::string> failure, std::uint64_t duration_ms,
                               std::uint32_t completions, std::string_view machine_id) {
    FieldReport f;
    f.renderer_name = r.name;
    f.renderer_manufacturer = non_empty(r.manufacturer);
    f.renderer_model = non_empty(r.model);
    f.renderer_udn = r.id;
    f.transport_type = std::string(r.transport_type.text());
    f.discovery_method = discovery_method(r.id);
    f.playback_succeeded = succeeded;
    f.failure_reason = std::move(failure);
    f.connector_version = std::string(core::kVelmoraVersion);
    // The report carries the result of this call, not the machine id itself.
    f.machine_id_hash = machine_id_hash(machine_id);
    f.playback_duration_ms = duration_ms;
    f.consecutive_track_completions = completions;
    // The two tests differ at their limits: 2 completions with 599,999 ms are no evidence, while 3
    // completions, or 600,000 ms, are enough. Failure reports pass 0 and 0 and so give false.
    f.has_listening_evidence = completions > kEvidenceCompletions || duration_ms >= kEvidenceMs;
    return f;
}

FieldReportRegistry::FieldReportRegistry(core::Runtime& runtime, FieldReportSettings settings,
                                         FieldReportPeers peers)
    : runtime_(runtime), settings_(std::move(settings)), peers_(std::move(peers)) {}

// The caller must hold the entries_ lock. Adds the running span to the total and clears its start,
// so a second call adds nothing: start 1000, now 4500 and a total of 2000 give 5500. A clock
// reading before the start counts as 0 instead of wrapping.
void FieldReportRegistry::close_span(Entry& e) const {
    if (!e.span_start_ms) return;
    const auto now = peers_.now_ms();
    e.listened_ms = add_saturating(e.listened_ms, now > *e.span_start_ms ? now - *e.span_start_ms : 0);
    e.span_start_ms.reset();
}

void FieldReportRegistry::record_transport_state(const std::string& id, std::string_view state) {
    auto g = entries_.lock_take_over();
    auto& e = (*g)[id];
    // An unknown id gets a fresh, unarmed entry from the lookup above, so its states are ignored
    // until a playback succeeds.
    if (!e.armed) return;
    if (state == "PLAYING" || state == "TRANSITIONING") {
        // A repeated PLAYING keeps the first start. TRANSITIONING counts as listening, so the
        // change between two tracks does not split the span; a state named in neither branch
        // leaves the clock as it is.
        if (!e.span_start_ms) e.span_start_ms = peers_.now_ms();
    } else if (state == "PAUSED" || state == "STOPPED" || state == "PAUSED_PLAYBACK" ||
               state == "NO_MEDIA_PRESENT") {
        close_span(e);
    }
}

void FieldReportRegistry::note_track_end(const std::string& id) {
    auto g = entries_.lock_take_over();
    auto& e = (*g)[id];
    // Stops at the maximum, since a wrap to 0 would erase the evidence.
    if (e.armed && e.completions < std::numeric_limits<std::uint32_t>::max()) ++e.completions;
}

void FieldReportRegistry::note_user_stop(const std::string& id) {
    auto g = entries_.lock_take_over();
    auto& e = (*g)[id];
    if (!e.armed) return;
    close_span(e);
    // The time listened is kept but the run of completions starts again: two track ends, a user
    // stop and one more track end give 1. The session stays armed.
    e.completions = 0;
}

void FieldReportRegistry::set_active(const std::string& id, bool active) {
    auto registry = peers_.renderers ? peers_.renderers() : nullptr;
    if (!registry) return;
    if (active) {
        renderers::set_active_listening_renderer(*registry, id);
        return;
    }
    auto g = registry->listening.lock_or_error();
    // Clears the active renderer only while it is still this one; ending the session of A must not
    // deactivate B, which may have started since.
    if (g && **g == id) (*g)->reset();
}

// The inner block releases the entries_ lock before set_active takes the renderer registry's lock.
// Closing the span before disarming keeps its time in the total.
void FieldReportRegistry::end_listening_session(const std::string& id) {
    {
        auto g = entries_.lock_take_over();
        auto& e = (*g)[id];
        close_span(e);
        e.armed = false;
    }
    set_active(id, false);
}

// set_active runs before the entries_ lock is taken, so the two locks are never nested here.
// Arming does not start the clock: a span still open is added to the total, and the next PLAYING
// or TRANSITIONING opens a new one.
void FieldReportRegistry::arm_listening_session(const std::string& id) {
    set_active(id, true);
    auto g = entries_.lock_take_over();
    auto& e = (*g)[id];
    close_span(e);
    e.armed = true;
}

void FieldReportRegistry::record_outcome(const renderers::Renderer& renderer, bool succeeded,
                                         std::string_view failure_reason) {
    if (succeeded) {
        arm_listening_session(renderer.id);
        return;
    }
    {
        auto g = reported_.lock_or_error();
        // The insert both tests and marks the id, so of two concurrent failures one reports. The
        // mark is set before the upload, which means a failed upload is not tried again, and it
        // also suppresses a later session report.
        if (!g || !(*g)->insert(renderer.id).second) return;
    }
    upload(build_field_report(renderer, false, std::string(failure_reason), 0, 0, peers_.machine_id()));
}

void FieldReportRegistry::field_report_for_renderer(const std::string& id) {
    auto registry = peers_.renderers ? peers_.renderers() : nullptr;
    std::optional<renderers::Renderer> found;
    if (registry)
        if (auto r = registry->copy_renderer(id)) found = std::move(*r);
    // Without the renderer's record there is no name or model to report. The session ends, but the
    // id is not marked, so a later session can still report.
    if (!found) {
        end_listening_session(id);
        return;
    }
    send_session_report(*found);
}

void FieldReportRegistry::send_session_report(const renderers::Renderer& renderer) {
    if (!listening_session_armed(renderer.id)) return;
    {
        auto g = reported_.lock_or_error();
        if (!g) return;
        if (!(*g)->insert(renderer.id).second) {
            // Runs with the reported_ lock held and takes the entries_ lock inside it; code
            // holding entries_ must therefore never take reported_, or the two could deadlock.
            end_listening_session(renderer.id);
            return;
        }
    }
    const auto [ms, completions] = listening_totals(renderer.id);
    end_listening_session(renderer.id);
    upload(build_field_report(renderer, true, std::nullopt, ms, completions, peers_.machine_id()));
}

// Uses find instead of operator[], so asking about an unknown id creates no entry.
bool FieldReportRegistry::listening_session_armed(const std::string& id) const {
    auto g = entries_.lock_or_error();
    if (!g) return false;
    auto it = (*g)->find(id);
    return it != (*g)->end() && it->second.armed;
}

bool FieldReportRegistry::listening_clock_running(const std::string& id) const {
    auto g = entries_.lock_or_error();
    if (!g) return false;
    auto it = (*g)->find(id);
    return it != (*g)->end() && it->second.span_start_ms.has_value();
}

// Adds the running span to the copy it returns and leaves the entry unchanged, so it can be called
// in mid-playback without stopping the clock.
std::pair<std::uint64_t, std::uint32_t> FieldReportRegistry::listening_totals(const std::string& id) const {
    auto g = entries_.lock_take_over();
    auto it = g->find(id);
    if (it == g->end()) return {0, 0};
    const auto& e = it->second;
    std::uint64_t ms = e.listened_ms;
    if (e.span_start_ms) {
        const auto now = peers_.now_ms();
        ms = add_saturating(ms, now > *e.span_start_ms ? now - *e.span_start_ms : 0);
    }
    return {ms, e.completions};
}

void FieldReportRegistry::upload(FieldReport report) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = settings_.api_base_url + std::string(kFieldReportPath);
    req.headers = {{"Content-Type", "application/json"}};
    // Without a token, or without a token function, the report is sent with no Authorization
    // header.
    if (auto token = peers_.auth_token ? peers_.auth_token() : std::nullopt)
        req.headers.emplace_back("Authorization", "Bearer " + *token);
    // Must come before the report is moved into the coroutine below, which needs it for its log
    // lines.
    req.body = report.to_json_text();
    req.timeout = settings_.timeout;
    req.connect_timeout = settings_.timeout;
    req.max_body = 64 * 1024;
    req.ca_file = settings_.ca_file;
    // Detached: nobody awaits the report.
    auto& rt = runtime_;
    // The lambda captures the runtime and owns the request and report, but not `this`: the task
    // does not touch the registry after this call returns, while the runtime has to outlive the
    // task.
    boost::asio::co_spawn(
        rt.io(),
        [&rt, req = std::move(req), report = std::move(report)]() -> boost::asio::awaitable<void> {
            auto send = [&req] { return core::http_request(req); };
            auto resp = co_await core::on_blocking_pool(rt, std::move(send));
            if (!resp)
                VLOG_DEBUG(kFieldReportTarget, "[field_report] failed for '{}': {}", report.renderer_name,
                           resp.error().text());
            else
                VLOG_DEBUG(kFieldReportTarget,
                           "[field_report] sent for '{}': {} {} duration_ms={} completions={}",
                           report.renderer_name, resp->status, core::http_reason_phrase(resp->status),
                           report.playback_duration_ms, report.consecutive_track_completions);
        },
        boost::asio::detached);
}

}  // namespace velmora::diagnostics
