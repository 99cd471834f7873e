/*
 * Every request lands in answer(), the server's fallback handler, which logs the target, lets a
 * matching refusal cut in, and otherwise picks a branch by path that reads or changes the player
 * state. Test code works on that same state from its own thread through the setters and getters,
 * so both sides lock m_. Playback is held in state_, secs_, fresh_, url_ and queued_, and plays_
 * decides whether a play command moves them. A /Status read is not passive: it can move the
 * position.
 */
#include "support/fake_bluos.hpp"

#include <cstdlib>

namespace velmora::test {

namespace {
// Gives the first match, percent-decoded. A missing key and an empty value both come back as an
// empty string. With "url=a%20b&seek=5", "url" gives "a b" and "seek" gives "5". A '+' stays a
// '+'.
std::string query_value(const std::string& query, const std::string& key) {
    std::size_t at = 0;
    // The last part sets end to query.size(), so at becomes size + 1 and the loop ends.
    while (at <= query.size()) {
        auto end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const auto part = query.substr(at, end - at);
        if (part.starts_with(key + "=")) {
            std::string out;
            const auto v = part.substr(key.size() + 1);
            for (std::size_t i = 0; i < v.size(); ++i) {
                // Needs two characters after the '%'. In "a%20" the '%' is at 1 and 3 < 4, so it
                // decodes; a cut-off "%2" is copied as it stands.
                if (v[i] == '%' && i + 2 < v.size()) {
                    out += static_cast<char>(std::strtol(v.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                } else {
                    out += v[i];
                }
            }
            return out;
        }
        at = end + 1;
    }
    return {};
}
}  // namespace

FakeBluos::FakeBluos(FakeBluosOptions options)
    : o_(std::move(options)), server_(HttpServer::Options{o_.address, o_.port}) {
    // server_ is the last member, so the mutex and state this handler uses are built before it and
    // destroyed after it.
    server_.fallback([this](const HttpServerRequest& r) { return answer(r); });
}

void FakeBluos::set_plays(BluosPlays mode) {
    std::lock_guard lk(m_);
    plays_ = mode;
}
void FakeBluos::set_volume(int volume) {
    std::lock_guard lk(m_);
    o_.volume = volume;
}
void FakeBluos::set_position(double secs) {
    std::lock_guard lk(m_);
    secs_ = secs;
}
// Refusals are tried in the order they were added, so an earlier prefix hides a later, longer one.
void FakeBluos::refuse(std::string prefix, int status, std::string body) {
    std::lock_guard lk(m_);
    refused_.push_back({std::move(prefix), status, std::move(body)});
}
void FakeBluos::answer_all() {
    std::lock_guard lk(m_);
    refused_.clear();
}
void FakeBluos::set_syncstatus_status(int status) {
    std::lock_guard lk(m_);
    syncstatus_status_ = status;
}
std::string FakeBluos::state() const {
    std::lock_guard lk(m_);
    return state_;
}
double FakeBluos::position() const {
    std::lock_guard lk(m_);
    return secs_;
}
int FakeBluos::volume() const {
    std::lock_guard lk(m_);
    return o_.volume;
}
std::string FakeBluos::stream_url() const {
    std::lock_guard lk(m_);
    return url_;
}
std::vector<std::string> FakeBluos::targets() const {
    std::lock_guard lk(m_);
    return targets_;
}
// Filters the copy that targets() returns. Taking m_ here as well would deadlock, since the mutex
// is not recursive.
std::vector<std::string> FakeBluos::commands() const {
    std::vector<std::string> out;
    for (auto& t : targets())
        if (t != "/Status" && t != "/SyncStatus") out.push_back(t);
    return out;
}
// The added "?" keeps "/Play" from counting "/Playlist", while "/Play?url=x" still counts.
std::size_t FakeBluos::count(const std::string& path) const {
    std::size_t n = 0;
    for (auto& t : targets())
        if (t == path || t.starts_with(path + "?")) ++n;
    return n;
}
// Forgets the request log only; playback state and refusals stay.
void FakeBluos::clear() {
    std::lock_guard lk(m_);
    targets_.clear();
}

// The caller must hold m_. After a seek to 42, successive reads while playing show 42, 43, 44.
std::string FakeBluos::status_xml() {
    if (state_ == "play") {
        if (fresh_)
            fresh_ = false;
        else
            secs_ += 1;
    }
    std::string xml = "<status etag=\"1\">\n<state>" + state_ + "</state>\n";
    // The cast drops the fraction: 42.7 is reported as 42, while position() still returns 42.7.
    xml += "<secs>" + std::to_string(static_cast<long long>(secs_)) + "</secs>\n<totlen>300</totlen>\n";
    xml += "<volume>" + std::to_string(o_.volume) + "</volume>\n<title1>Fake</title1>\n";
    xml += "<streamUrl>" + url_ + "</streamUrl>\n</status>\n";
    return xml;
}

HttpServerResponse FakeBluos::answer(const HttpServerRequest& r) {
    std::lock_guard lk(m_);
    // Logged before the refusal check, so refused requests show up in targets() and count() too.
    targets_.push_back(r.target);
    auto xml = [](std::string body) { return HttpServerResponse::text(200, std::move(body), "text/xml"); };
    // Matched against the whole target, query included, and before any branch runs, so a refused
    // command leaves the player state alone.
    for (const auto& [prefix, status, body] : refused_)
        if (r.target.starts_with(prefix)) return HttpServerResponse::text(status, body);
    auto start = [&](const std::string& url) {
        url_ = url;
        state_ = "play";
        secs_ = 0;
        fresh_ = true;
    };
    if (r.path == "/Status") return xml(status_xml());
    if (r.path == "/SyncStatus") {
        if (syncstatus_status_ != 200) return HttpServerResponse::text(syncstatus_status_, "no");
        std::string body =
            "<SyncStatus brand=\"" + o_.brand + "\" modelName=\"" + o_.model + "\" etag=\"2\">";
        if (o_.name) body += "<name>" + *o_.name + "</name>";
        return xml(body + "</SyncStatus>");
    }
    if (r.path == "/Play") {
        const auto url = query_value(r.query, "url");
        const auto seek = query_value(r.query, "seek");
        // A seek takes precedence over a url and leaves state_ as it is, so seeking while paused
        // does not resume.
        if (!seek.empty()) {
            secs_ = std::atof(seek.c_str());
            fresh_ = true;
        } else if (!url.empty()) {
            // The leading '&' means that a title counts as metadata only when another parameter
            // comes before it.
            const bool with_metadata = r.query.find("&title=") != std::string::npos;
            if (plays_ == BluosPlays::Always || (plays_ == BluosPlays::UrlOnly && !with_metadata))
                start(url);
            else
                state_ = "stop";  // took the command, could not play it
        } else if (queued_ && (plays_ == BluosPlays::Always || plays_ == BluosPlays::QueueOnly)) {
            // Plays the URL stored by /Add. Clearing queued_ afterwards makes the entry good for
            // one start, so a later bare /Play can only resume.
            start(url_);
            queued_ = false;
        } else if (state_ == "pause") {
            // Resuming keeps secs_, and the first /Status read afterwards shows the paused
            // position.
            state_ = "play";
            fresh_ = true;
        }
        return xml("<state>" + state_ + "</state>");
    }
    if (r.path == "/Add") {
        // Replaces url_ at once, even during playback, so /Status reports the added URL before it
        // has been started.
        url_ = query_value(r.query, "url");
        queued_ = true;
        return xml("<addsong/>");
    }
    if (r.path == "/Pause") {
        // Only a playing device can pause; a stopped one answers "stop".
        if (state_ == "play") state_ = "pause";
        return xml("<state>" + state_ + "</state>");
    }
    if (r.path == "/Stop") {
        state_ = "stop";
        return xml("<state>stop</state>");
    }
    if (r.path == "/Clear") {
        queued_ = false;
        return xml("<playlist/>");
    }
    if (r.path == "/Volume") {
        // A missing or non-numeric level makes atoi return 0, which sets the volume to 0. The
        // value is not clamped.
        o_.volume = std::atoi(query_value(r.query, "level").c_str());
        return xml("<volume>" + std::to_string(o_.volume) + "</volume>");
    }
    return HttpServerResponse::text(404, "not found");
}

}  // namespace velmora::test
