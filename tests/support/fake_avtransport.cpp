/*
 * Plays the part of a UPnP renderer from scripted state. A SOAP request enters handle(), which
 * takes the action from the SOAPAction header and runs pending holds with the mutex free. It then
 * passes to answer(), which keeps the mutex while it logs the request, updates the playback clock,
 * tries a queued fault, then the seek handler, then the state script, and builds the reply. The
 * setters lock the same mutex, so a test can change the script between requests that are in
 * progress.
 */
#include "support/fake_avtransport.hpp"

#include <algorithm>
#include <cstdio>

namespace velmora::test {

namespace {
// `inner` is inserted as it stands, so any text in it must already be valid XML.
std::string envelope(const std::string& action, const std::string& service, const std::string& inner) {
    return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + "Response xmlns:u=\"" + service + "\">" + inner + "</u:" + action +
           "Response></s:Body></s:Envelope>";
}

// The UDN here must stay equal to `fixed` in add_routes(), which searches for it to put in the
// current one; if it were not found, the replace would throw. The control URLs must likewise match
// the routes.
const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
    <friendlyName>Fake Renderer</friendlyName>
    <manufacturer>Fake Audio</manufacturer>
    <modelName>FR-1</modelName>
    <UDN>uuid:fake-renderer-0001</UDN>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>
        <SCPDURL>/AVTransport/scpd.xml</SCPDURL>
        <controlURL>/AVTransport/control</controlURL>
        <eventSubURL>/AVTransport/event</eventSubURL>
      </service>
      <service>
        <serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>
        <SCPDURL>/RenderingControl/scpd.xml</SCPDURL>
        <controlURL>/RenderingControl/control</controlURL>
        <eventSubURL>/RenderingControl/event</eventSubURL>
      </service>
      <service>
        <serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>
        <SCPDURL>/ConnectionManager/scpd.xml</SCPDURL>
        <controlURL>/ConnectionManager/control</controlURL>
        <eventSubURL>/ConnectionManager/event</eventSubURL>
      </service>
    </serviceList>
  </device>
</root>)";

const char* kScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><actionList>
<action><name>SetAVTransportURI</name></action>
<action><name>SetNextAVTransportURI</name><argumentList><argument><name>NextURI</name></argument></argumentList></action>
<action><name>Play</name></action>
</actionList></scpd>)";
}  // namespace

std::string FakeAvTransport::fault_body(const std::string& code, const std::string& description) {
    return "<?xml version=\"1.0\"?>\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           code + "</errorCode><errorDescription>" + description +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

FakeAvTransport::FakeAvTransport(std::string address)
    : server_(std::make_unique<HttpServer>(HttpServer::Options{std::move(address), 0})) {
    add_routes(*server_);
}

FakeAvTransport::~FakeAvTransport() {
    // The route handlers capture `this`, so the server is stopped before the members they use go
    // away.
    server_->stop();
}

void FakeAvTransport::add_routes(HttpServer& server) {
    server.route("GET", "/description.xml", [this](const HttpServerRequest&) {
        std::string text = kDescription;
        const std::string fixed = "uuid:fake-renderer-0001";
        // The UDN is read per request, so a set_udn() call shows in the next description fetched.
        std::lock_guard lk(mutex_);
        text.replace(text.find(fixed), fixed.size(), udn_);
        return HttpServerResponse::text(200, text, "text/xml; charset=\"utf-8\"");
    });
    server.route("GET", "/AVTransport/scpd.xml",
                 [](const HttpServerRequest&) { return HttpServerResponse::text(200, kScpd, "text/xml"); });
    // One handler serves all three control paths, because the action comes from the SOAPAction
    // header and not from the path.
    for (const char* p : {"/AVTransport/control", "/RenderingControl/control", "/ConnectionManager/control"})
        server.route("POST", p, [this](const HttpServerRequest& r) { return handle(r); });
}

void FakeAvTransport::move_to(const std::string& address, std::optional<std::uint16_t> port) {
    // The new server is built while the old one exists, since the old one supplies the default
    // port. The state survives the move because it lives in this object, and the new routes point
    // to the same object. `server_` is swapped without the mutex, hence the limit to the test
    // thread.
    auto moved = std::make_unique<HttpServer>(HttpServer::Options{address, port.value_or(server_->port())});
    add_routes(*moved);
    server_->stop();
    server_ = std::move(moved);
}

void FakeAvTransport::set_udn(std::string udn) {
    std::lock_guard lk(mutex_);
    udn_ = std::move(udn);
}

void FakeAvTransport::hold_next(std::string action, std::function<void()> until) {
    std::lock_guard lk(mutex_);
    // Holds queue up: two for the same action delay two requests, in the order they were added.
    holds_.emplace_back(std::move(action), std::move(until));
}

void FakeAvTransport::hold_answer_next(std::string action, std::function<void()> until) {
    std::lock_guard lk(mutex_);
    answer_holds_.emplace_back(std::move(action), std::move(until));
}

// The list needs at least one state, since GetTransportInfo always picks an entry from it.
void FakeAvTransport::set_states(std::vector<std::string> states) {
    std::lock_guard lk(mutex_);
    states_ = std::move(states);
    state_pos_ = 0;
}

void FakeAvTransport::on_action(std::string action, std::vector<std::string> states) {
    std::lock_guard lk(mutex_);
    // An entry stays for good and applies each time its action gets that far. With two entries for
    // one action, the later one wins.
    on_action_.emplace_back(std::move(action), std::move(states));
}

void FakeAvTransport::fail_next(std::string action, int http_status, std::string upnp_code,
                                std::string description) {
    std::lock_guard lk(mutex_);
    faults_.push_back({std::move(action), http_status, std::move(upnp_code), std::move(description)});
}

void FakeAvTransport::set_get_volume_http500(bool on) {
    std::lock_guard lk(mutex_);
    volume_500_ = on;
}

void FakeAvTransport::set_volume_text(std::string text) {
    std::lock_guard lk(mutex_);
    volume_text_ = std::move(text);
}

void FakeAvTransport::set_sink(std::string sink) {
    std::lock_guard lk(mutex_);
    sink_ = std::move(sink);
}

void FakeAvTransport::set_rel_times(std::vector<std::string> rel_times) {
    std::lock_guard lk(mutex_);
    rel_times_ = std::move(rel_times);
    rel_pos_ = 0;
}

void FakeAvTransport::set_rel_time_source(std::function<std::string()> source) {
    std::lock_guard lk(mutex_);
    rel_source_ = std::move(source);
}

void FakeAvTransport::set_seek_handler(
    std::function<std::optional<std::string>(const std::string& target)> handler) {
    std::lock_guard lk(mutex_);
    seek_handler_ = std::move(handler);
}

void FakeAvTransport::play_with_latencies(std::vector<std::chrono::milliseconds> latencies) {
    std::lock_guard lk(mutex_);
    latencies_ = std::move(latencies);
    plays_ = 0;
    // Sets the first latency at once, so GetPositionInfo reports from the playback clock even
    // before the first Play. An empty list leaves the current latency alone.
    if (!latencies_.empty()) latency_ = latencies_.front();
}

void FakeAvTransport::play_with_latency(std::chrono::milliseconds latency) {
    std::lock_guard lk(mutex_);
    latency_ = latency;
}

std::vector<FakeAvTransport::PlaybackStart> FakeAvTransport::playback_starts() const {
    std::lock_guard lk(mutex_);
    return starts_;
}

std::vector<std::chrono::system_clock::time_point> FakeAvTransport::wall_arrivals(
    const std::string& action) const {
    std::lock_guard lk(mutex_);
    std::vector<std::chrono::system_clock::time_point> out;
    // `log_`, `log_times_` and `log_wall_times_` run in parallel: index i is the same request in
    // each. answer() appends to all three under one lock and clear() empties them together, and a
    // change to one must keep that up.
    for (std::size_t i = 0; i < log_.size(); ++i)
        if (log_[i].first == action) out.push_back(log_wall_times_[i]);
    return out;
}

std::vector<std::chrono::steady_clock::time_point> FakeAvTransport::arrivals(
    const std::string& action) const {
    std::lock_guard lk(mutex_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (std::size_t i = 0; i < log_.size(); ++i)
        if (log_[i].first == action) out.push_back(log_times_[i]);
    return out;
}

std::vector<std::string> FakeAvTransport::actions() const {
    std::lock_guard lk(mutex_);
    std::vector<std::string> out;
    for (const auto& [a, b] : log_) out.push_back(a);
    return out;
}

std::vector<std::string> FakeAvTransport::bodies(const std::string& action) const {
    std::lock_guard lk(mutex_);
    std::vector<std::string> out;
    for (const auto& [a, b] : log_)
        if (a == action) out.push_back(b);
    return out;
}

// Forgets what was recorded, but keeps the scripts, queued faults, holds and the playback clock.
void FakeAvTransport::clear() {
    std::lock_guard lk(mutex_);
    log_.clear();
    log_times_.clear();
    log_wall_times_.clear();
    starts_.clear();
}

HttpServerResponse FakeAvTransport::handle(const HttpServerRequest& r) {
    // SOAPAction: "urn:...:service:X:1#Action"
    std::string soap = r.header("SOAPAction").value_or("");
    // With the quotes gone, "urn:schemas-upnp-org:service:AVTransport:1#Play" splits into the
    // service before the '#' and the action "Play". Without a '#', the whole text is the service
    // and the action is empty.
    soap.erase(std::remove(soap.begin(), soap.end(), '"'), soap.end());
    auto hash = soap.find('#');
    const std::string service = soap.substr(0, hash);
    const std::string action = hash == std::string::npos ? "" : soap.substr(hash + 1);

    // Removes the first hold for this action under the lock and returns its function, or an empty
    // one if there is none. The caller runs it after the lock is released, so it may call this
    // object's setters and other requests can go on meanwhile.
    const auto take = [&](auto& holds) {
        std::lock_guard lk(mutex_);
        std::function<void()> until;
        auto held =
            std::find_if(holds.begin(), holds.end(), [&](const auto& h) { return h.first == action; });
        if (held != holds.end()) {
            until = std::move(held->second);
            holds.erase(held);
        }
        return until;
    };
    if (auto until = take(holds_)) until();
    // Taken after the first hold has ended but before the answer is made, so an answer hold added
    // during that first wait still applies to this request.
    auto answer_until = take(answer_holds_);
    auto response = answer(service, action, r);
    if (answer_until) answer_until();
    return response;
}

HttpServerResponse FakeAvTransport::answer(const std::string& service, const std::string& action,
                                           const HttpServerRequest& r) {
    std::lock_guard lk(mutex_);
    // Logged before the fault lookup, so a request that is refused still appears in actions() and
    // bodies().
    log_.emplace_back(action, r.body);
    log_times_.push_back(std::chrono::steady_clock::now());
    log_wall_times_.push_back(std::chrono::system_clock::now());
    if (action == "SetAVTransportURI") {
        const auto open = r.body.find("<CurrentURI>"), close = r.body.find("</CurrentURI>");
        if (open != std::string::npos && close > open)
            current_uri_ = r.body.substr(open + 12, close - open - 12);
    }
    if (action == "Play") {
        played_at_ = log_times_.back();
        // With latencies of 100 and 300 ms, the first Play uses 100 and the second and later ones
        // 300, as the index is capped at the last entry.
        if (!latencies_.empty()) latency_ = latencies_[std::min(plays_++, latencies_.size() - 1)];
        if (latency_) starts_.push_back({current_uri_, *played_at_ + *latency_});
    }
    if (action == "Stop") played_at_.reset();
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->action != action) continue;
        // Copied first, because erasing the entry ends the life of what `it` points to. Erasing it
        // makes the fault apply once.
        Fault f = *it;
        faults_.erase(it);
        return HttpServerResponse::text(f.status, f.code.empty() ? "" : fault_body(f.code, f.description),
                                        "text/xml");
    }
    if (action == "Seek" && seek_handler_) {
        const auto open = r.body.find("<Target>"), close = r.body.find("</Target>");
        const auto target = open != std::string::npos && close > open
                                ? r.body.substr(open + 8, close - open - 8)
                                : std::string();
        // The handler runs with the mutex held, so it must not call this object's locking methods,
        // or it would deadlock. A missing Target reaches it as an empty string.
        if (auto code = seek_handler_(target))
            return HttpServerResponse::text(500, fault_body(*code, "Illegal seek target"), "text/xml");
    }
    // Comes after both fault exits, so a request that was refused leaves the state script as it
    // was.
    for (const auto& [a, states] : on_action_) {
        if (a == action) {
            states_ = states;
            state_pos_ = 0;
        }
    }
    std::string inner;
    if (action == "GetTransportInfo") {
        // With {"TRANSITIONING", "PLAYING"}, the position goes 0, 1, 2 and stays at 2, and the cap
        // turns that 2 into index 1, so reads from the second on give "PLAYING".
        const std::string& s = states_[std::min(state_pos_, states_.size() - 1)];
        if (state_pos_ < states_.size()) ++state_pos_;
        // "!500" gives status 500. The position has already moved on, so such an entry uses up one
        // read unless it is the last.
        if (s.starts_with("!"))
            return HttpServerResponse::text(std::stoi(s.substr(1)), "read failed", "text/plain");
        inner = "<CurrentTransportState>" + s +
                "</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</"
                "CurrentSpeed>";
    } else if (action == "GetPositionInfo") {
        std::string rel;
        // A latency takes precedence over a RelTime function, and that over the list of texts.
        if (latency_) {
            long secs = 0;
            if (played_at_) {
                const auto played = std::chrono::steady_clock::now() - *played_at_ - *latency_;
                // With a latency of 1500 ms, a read 4200 ms after Play gives 2700 ms, cut to 2
                // seconds. Before playback begins the difference is negative and is raised to 0.
                secs = std::max<long>(0, std::chrono::duration_cast<std::chrono::seconds>(played).count());
            }
            char text[32];
            // 3725 seconds become "1:02:05".
            std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", secs / 3600, secs % 3600 / 60, secs % 60);
            rel = text;
        } else if (rel_source_) {
            // Also called with the mutex held, so the function must not call back into this
            // object's locking methods.
            rel = rel_source_();
        } else {
            rel = rel_times_.empty() ? "" : rel_times_[std::min(rel_pos_, rel_times_.size() - 1)];
            if (rel_pos_ < rel_times_.size()) ++rel_pos_;
        }
        inner =
            "<Track>1</Track><TrackDuration>0:03:25</TrackDuration><TrackMetaData></TrackMetaData>"
            "<TrackURI>http://example.invalid/a.flac</TrackURI><RelTime>" +
            rel + "</RelTime>";
    } else if (action == "GetVolume") {
        if (volume_500_) return HttpServerResponse::text(500, fault_body("501", "Action Failed"), "text/xml");
        inner = "<CurrentVolume>" + volume_text_ + "</CurrentVolume>";
    } else if (action == "GetProtocolInfo") {
        inner = "<Source></Source><Sink>" + sink_ + "</Sink>";
    }
    // Actions without a branch above, such as Play and Stop, get a success reply with nothing
    // inside.
    return HttpServerResponse::text(200, envelope(action, service, inner), "text/xml; charset=\"utf-8\"");
}

}  // namespace velmora::test
