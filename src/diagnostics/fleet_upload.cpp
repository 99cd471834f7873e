/*
 * Sends the fleet report to the cloud API once per daily interval, when a poll finds an admin
 * request, and after an incident. FleetDiagnostics is a thin handle on a shared State, whose loop
 * and incident coroutines run on one strand and hand report building and HTTP to the blocking
 * pool. The coroutines hold a shared_ptr to State, so the handle may be destroyed while an upload
 * is under way. start() launches the loop at most once and only with a fleet key; stop() is final
 * and wakes the waits, but does not interrupt a request already running.
 */
#include "diagnostics/fleet_upload.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "context/application_context.hpp"
#include "core/blocking_call.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace velmora::diagnostics {
namespace asio = boost::asio;

// A variable that is set but empty counts as not set. Trailing slashes are removed from the base
// address because the request paths are appended to it with no separator added.
FleetSettings FleetSettings::from_environment() {
    FleetSettings s;
    if (const char* base = std::getenv("VELMORA_CLOUD_API_BASE"); base && *base)
        s.api_base_url = base;
    else
        s.api_base_url = context::configured_api_origin();
    while (s.api_base_url.ends_with('/')) s.api_base_url.pop_back();
    if (const char* key = std::getenv("VELMORA_FLEET_KEY"); key && *key) s.fleet_key = key;
    return s;
}

// Returns a request only if the answer is complete: both ids must be strings, and a member
// reported as duplicate rejects the whole answer rather than letting one of two values win.
// {"pending_request":null} gives nullopt, the same as malformed JSON, so the caller cannot tell
// "nothing pending" from a bad answer.
std::optional<PendingFleetRequest> parse_fleet_poll_answer(std::string_view body) {
    auto parsed = core::parse_json(body);
    if (!parsed || !parsed->is_object() || core::duplicate_member_error(*parsed, "pending_request"))
        return std::nullopt;
    auto it = parsed->find("pending_request");
    if (it == parsed->end() || !it->is_object()) return std::nullopt;
    const auto& req = *it;
    for (const char* key : {"request_id", "user_id"})
        if (core::duplicate_member_error(req, key) || !req.contains(key) || !req.at(key).is_string())
            return std::nullopt;
    return PendingFleetRequest{req.at("request_id").get<std::string>(), req.at("user_id").get<std::string>()};
}

// The report travels as one JSON string in "jsonl", so its newlines are escaped and the server has
// to unpack it. The envelope carries the machine id itself, while the snapshot line inside carries
// its hash.
std::string fleet_upload_payload(const FleetHostInfo& host, const FleetVersionState& v,
                                 std::string_view trigger, const std::optional<PendingFleetRequest>& request,
                                 const std::string& jsonl) {
    core::OrderedJson p = core::OrderedJson::object();
    p["machine_id"] = host.machine_id;
    p["connector_version"] = v.connector_version;
    p["gui_version"] = v.connector_version;
    p["service_version"] = v.service_version;
    p["versions_match"] = v.versions_match;
    p["gui_service_version_mismatch"] = !v.versions_match;
    p["heal_rung_used"] = v.heal_rung_used;
    p["heal_outcome"] = v.heal_outcome;
    p["platform"] = host.platform;
    p["arch"] = host.arch;
    p["primary_lan_ip"] = host.primary_lan_ip;
    p["proxy_port"] = host.proxy_port;
    p["trigger"] = std::string(trigger);
    // Uploads that answer no admin request still write both keys, with null.
    p["request_id"] = request ? core::OrderedJson(request->request_id) : core::OrderedJson(nullptr);
    p["user_id"] = request ? core::OrderedJson(request->user_id) : core::OrderedJson(nullptr);
    p["jsonl"] = jsonl;
    return core::dump_compact(p);
}

// Shared by the handle, the coroutines and the jobs on the blocking pool. It must be owned by a
// shared_ptr, since the coroutines call shared_from_this(). Fields used off the strand are const,
// atomic or locked inside; a new mutable field needs one of these or must stay on the strand.
struct FleetDiagnostics::State : std::enable_shared_from_this<FleetDiagnostics::State> {
    using TokenSource = FleetDiagnostics::TokenSource;
    State(core::Runtime& rt, FleetSettings s, FleetFacts f, TokenSource t, FleetTimings tm)
        : runtime(rt),
          strand(asio::make_strand(rt.io())),
          settings(std::move(s)),
          facts(std::move(f)),
          token(std::move(t)),
          timings(tm) {}

    // Held by reference, so the runtime must outlive this state and its coroutines.
    core::Runtime& runtime;
    // Every coroutine of this object runs here, so stop() can cancel their timers.
    asio::strand<asio::io_context::executor_type> strand;
    const FleetSettings settings;
    const FleetFacts facts;
    const TokenSource token;
    const FleetTimings timings;
    IncidentUidCounts incidents;
    // Unix milliseconds of the last claimed incident upload; 0 means none yet. Read by the
    // triggering thread and changed on the blocking pool, hence atomic.
    std::atomic<std::int64_t> last_incident_upload_ms{0};
    std::atomic<bool> started{false};
    bool stopped = false;                   // on the strand
    // Points at timers that live in suspended coroutine frames. Each is entered before its wait
    // and removed right after it, so stop() finds only live ones.
    std::set<asio::steady_timer*> waiting;  // on the strand

    // False when stopped (before or during the wait).
    asio::awaitable<bool> wait(std::chrono::milliseconds d) {
        if (stopped) co_return false;
        asio::steady_timer timer(strand, d);
        waiting.insert(&timer);
        boost::system::error_code ec;
        // redirect_error turns a cancelled wait into an error code instead of an exception, so the
        // erase below still runs. The code itself is not looked at: stopped decides the result.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        waiting.erase(&timer);
        co_return !stopped;
    }

    // Times are wall-clock milliseconds. With a window of 1000 and last = 5000, now = 5999 is
    // debounced and 6000 is not. A clock set back to 4000 also counts as debounced, since the
    // distance would be negative.
    bool debounced(std::int64_t now, std::int64_t last) const {
        return last != 0 && (now < last || now - last < timings.incident_debounce.count());
    }

    // Blocking: builds the report and posts it. `claim` runs right before
    // the request is sent; false leaves it unsent ("debounced").
    core::Status upload_blocking(const std::string& trigger,
                                 const std::optional<PendingFleetRequest>& request,
                                 const std::function<bool()>& claim) const {
        // Tested before the providers run, so a missing key costs no probes and no file reads.
        if (!settings.fleet_key) return core::fail("fleet upload off (no fleet key)", "off");
        const FleetHostInfo host = facts.host ? facts.host() : FleetHostInfo{};
        const FleetVersionState versions = facts.versions ? facts.versions() : service_fleet_version_state();
        const auto body = build_fleet_report_body(host, versions, facts, incidents.snapshot());
        if (body.empty()) return core::fail("empty snapshot");
        // Claimed after the report is built, so a report that comes out empty does not use up the
        // debounce window. A claim is not given back if the request then fails.
        if (claim && !claim()) return core::fail("debounced", "debounced");
        core::HttpRequest req;
        req.method = "POST";
        req.url = settings.api_base_url + std::string(kFleetUploadPath);
        req.headers = {{"X-Fleet-Key", *settings.fleet_key}, {"Content-Type", "application/json"}};
        req.body = fleet_upload_payload(host, versions, trigger, request, body);
        req.timeout = timings.upload_timeout;
        // Connecting is part of the whole request, so a connect limit longer than the upload
        // timeout is cut down to it.
        req.connect_timeout = std::min(timings.connect_timeout, timings.upload_timeout);
        req.ca_file = settings.ca_file;
        auto resp = core::http_request(req);
        if (!resp) return core::fail("upload request failed: " + resp.error().text());
        if (resp->status >= 200 && resp->status <= 299) {
            VLOG_INFO(kFleetTarget, "[FleetDiag] uploaded snapshot trigger={} size={} bytes", trigger,
                      body.size());
            return {};
        }
        // The answer may hold any bytes; it is made valid UTF-8 first because first_chars relies
        // on correct lead bytes. At most 200 characters of it reach the error text.
        const std::string head = first_chars(core::utf8_lossy(resp->body), 200);
        return core::fail(fmt::format("upload HTTP {} {} — {}", resp->status,
                                      core::http_reason_phrase(resp->status), head));
    }

    // Needs a fleet key, which is dereferenced unchecked: the loop that calls this is started only
    // when there is one. A failed request and a status outside 200 to 299 give nullopt, like an
    // answer with no request, so the loop simply polls again next cycle.
    std::optional<PendingFleetRequest> poll_blocking(const std::string& access_token) const {
        core::HttpRequest req;
        req.url = settings.api_base_url + std::string(kFleetPollPath);
        req.headers = {{"X-Fleet-Key", *settings.fleet_key}, {"Authorization", "Bearer " + access_token}};
        req.timeout = timings.poll_timeout;
        req.connect_timeout = std::min(timings.connect_timeout, timings.poll_timeout);
        // Limits the answer to 1 MiB; a valid one holds little more than two ids.
        req.max_body = 1024 * 1024;
        req.ca_file = settings.ca_file;
        auto resp = core::http_request(req);
        if (!resp || resp->status < 200 || resp->status > 299) return std::nullopt;
        return parse_fleet_poll_answer(resp->body);
    }

    // Moves the blocking work off the strand, so timers and stop() are still served while files
    // are read and the request runs. The job owns copies of its arguments and a reference to
    // State, as it runs on another thread.
    asio::awaitable<core::Status> upload(std::string trigger, std::optional<PendingFleetRequest> request,
                                         std::function<bool()> claim = {}) {
        auto self = shared_from_this();
        // g++ 12: no temporaries with destructors inside co_await operands.
        auto call = [self, trigger, request, claim] {
            return self->upload_blocking(trigger, request, claim);
        };
        auto st = co_await core::on_blocking_pool(runtime, std::move(call));
        co_return st;
    }

    // Ends only through wait(), so a stop during an upload takes effect after that upload has
    // finished. Polling comes before the daily upload in each round, and one round can do both: an
    // admin upload does not move last_daily.
    asio::awaitable<void> loop() {
        auto self = shared_from_this();
        VLOG_INFO(kFleetTarget, "[FleetDiag] upload loop starting (delay {}s)",
                  std::chrono::duration_cast<std::chrono::seconds>(timings.start_delay).count());
        if (!co_await wait(timings.start_delay)) co_return;
        // Set one full interval back, so the first round after the start delay already finds the
        // daily upload due.
        auto last_daily = std::chrono::steady_clock::now() - timings.daily;
        for (;;) {
            std::optional<std::string> access;
            // The access token is fetched anew each round. Without a token source or a token only
            // the poll is skipped; the daily upload needs just the fleet key.
            if (token) {
                auto acquire = token();
                access = co_await std::move(acquire);
            }
            if (access) {
                auto poll = [self, a = *access] { return self->poll_blocking(a); };
                auto pending = co_await core::on_blocking_pool(runtime, std::move(poll));
                if (pending) {
                    VLOG_INFO(kFleetTarget, "[FleetDiag] admin snapshot request pending — uploading");
                    std::string trigger = "admin_request";
                    // Nothing here remembers request ids: whether a request is uploaded again
                    // depends on the next poll still returning it.
                    auto st = co_await upload(std::move(trigger), std::move(pending));
                    if (st)
                        VLOG_INFO(kFleetTarget, "[FleetDiag] admin-request upload OK");
                    else
                        VLOG_WARN(kFleetTarget, "[FleetDiag] admin-request upload failed: {}",
                                  st.error().text());
                }
            }
            // Measured on the steady clock, so changes to the system time do not matter. The test
            // runs once per round, so an upload can come later than the interval by up to a round.
            if (std::chrono::steady_clock::now() - last_daily >= timings.daily) {
                std::string trigger = "daily";
                std::optional<PendingFleetRequest> none;
                auto st = co_await upload(std::move(trigger), std::move(none));
                if (st) {
                    // Moved only on success; after a failure the upload stays due and is tried
                    // again next round.
                    last_daily = std::chrono::steady_clock::now();
                    VLOG_INFO(kFleetTarget, "[FleetDiag] daily upload OK");
                } else {
                    VLOG_WARN(kFleetTarget, "[FleetDiag] daily upload failed: {}", st.error().text());
                }
            }
            if (!co_await wait(timings.cycle)) co_return;
        }
    }

    // Several incidents may wait here at the same time, since the trigger only looks at the
    // debounce and does not claim it. The claim below lets one of them through.
    asio::awaitable<void> incident(std::string trigger) {
        auto self = shared_from_this();
        if (!co_await wait(timings.incident_delay)) co_return;
        // The debounce is claimed only by an upload that is about to be sent.
        auto claim = [self, trigger] {
            auto last = self->last_incident_upload_ms.load();
            const auto now = core::now_unix_millis();
            // If two incidents both read 0 and the first stores its time, the second's exchange
            // fails and loads that time into last. The test then runs again and finds it
            // debounced, even if its own now is slightly earlier. The weak exchange may also fail
            // without cause, which the loop absorbs.
            do {
                if (self->debounced(now, last)) return false;
            } while (!self->last_incident_upload_ms.compare_exchange_weak(last, now));
            return true;
        };
        std::optional<PendingFleetRequest> none;
        std::function<bool()> claim_fn = std::move(claim);
        auto st = co_await upload(trigger, std::move(none), std::move(claim_fn));
        if (st)
            VLOG_INFO(kFleetTarget, "[FleetDiag] incident upload OK trigger={}", trigger);
        else if (st.error().code == "debounced")
            VLOG_INFO(kFleetTarget, "[FleetDiag] skipping incident upload trigger={} (debounced)", trigger);
        else
            VLOG_WARN(kFleetTarget, "[FleetDiag] incident upload failed trigger={}: {}", trigger,
                      st.error().text());
    }
};

FleetDiagnostics::FleetDiagnostics(core::Runtime& runtime, FleetSettings settings, FleetFacts facts,
                                   TokenSource token, FleetTimings timings)
    : state_(std::make_shared<State>(runtime, std::move(settings), std::move(facts), std::move(token),
                                     timings)) {}

// Does not wait for running work. Whatever the facts and token callbacks refer to must therefore
// stay valid until the coroutines and pool jobs have ended.
FleetDiagnostics::~FleetDiagnostics() {
    stop();
}

void FleetDiagnostics::start() {
    // The flag is set before the key test and never cleared, so later calls do nothing, even after
    // a stop or a start without a key.
    if (state_->started.exchange(true)) return;
    if (!upload_enabled()) {
        VLOG_INFO(kFleetTarget, "[FleetDiag] fleet upload off (no fleet key configured)");
        return;
    }
    auto st = state_;
    // The lambda's st keeps State alive until loop() has taken its own reference.
    asio::co_spawn(
        st->strand, [st]() { return st->loop(); }, asio::detached);
}

// Callable from any thread: the change is posted to the strand, where stopped and waiting may be
// touched. It returns before the stop has taken effect. stopped is never reset, so a wait begun
// later returns false at once.
void FleetDiagnostics::stop() noexcept {
    try {
        asio::post(state_->strand, [st = state_] {
            st->stopped = true;
            for (auto* t : st->waiting) t->cancel();
        });
    } catch (...) {
        // A stop that cannot be posted leaves the loop to end with its runtime.
        VLOG_DEBUG(kFleetTarget, "[FleetDiag] posting the upload loop's stop threw");
    }
}

// The settings are const, so the answer stays the same for the life of the object.
bool FleetDiagnostics::upload_enabled() const noexcept {
    return state_->settings.fleet_key.has_value();
}

// The reference points into the shared state and does not keep it alive.
IncidentUidCounts& FleetDiagnostics::incident_uids() noexcept {
    return state_->incidents;
}

// Uploads at once, with no debounce claim and no effect on the daily schedule; stop() does not
// prevent it. The body starts only when awaited, so this object must still exist then.
asio::awaitable<core::Status> FleetDiagnostics::upload_fleet_snapshot(
    std::string trigger, std::optional<PendingFleetRequest> request) {
    auto st = co_await state_->upload(std::move(trigger), std::move(request));
    co_return st;
}

void FleetDiagnostics::trigger_incident_upload(std::string_view trigger, std::optional<std::string> uid) {
    // Counted before the debounce and key tests, so incidents that send nothing themselves still
    // show up in the next snapshot.
    if (trigger == "exclusive_init_failed" && uid && !uid->empty()) {
        state_->incidents.count(*uid);
        VLOG_INFO(kFleetTarget, "[FleetDiag] counted exclusive_init_failed debounced_total uid=\"{}\"", *uid);
    }
    // An early exit that saves a coroutine and its delay. It claims nothing; the binding test is
    // made just before sending.
    if (state_->debounced(core::now_unix_millis(), state_->last_incident_upload_ms.load())) {
        VLOG_INFO(kFleetTarget, "[FleetDiag] skipping incident upload trigger={} (debounced)", trigger);
        return;
    }
    if (!upload_enabled()) {
        VLOG_INFO(kFleetTarget, "[FleetDiag] incident upload off trigger={} (no fleet key)", trigger);
        return;
    }
    // The coroutine starts later on the strand, so it gets its own copy of the trigger; the
    // caller's string_view may be gone by then.
    auto st = state_;
    asio::co_spawn(
        st->strand, [st, t = std::string(trigger)]() { return st->incident(t); }, asio::detached);
}

}  // namespace velmora::diagnostics
