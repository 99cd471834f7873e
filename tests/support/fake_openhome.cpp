/*
 * The server offers a fixed device description and one SOAP control endpoint, whose handler logs
 * each call, looks for a scripted fault and otherwise returns a success envelope. Faults are
 * queued by action name and used up one at a time. The log, the faults and the NewId text are
 * shared between test code and the handler under mutex_.
 */
#include "support/fake_openhome.hpp"

#include <algorithm>

namespace velmora::test {

namespace {
// Lists Product and Playlist services with relative URLs, which a client has to resolve against
// the address it fetched this from.
const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<deviceType>urn:av-openhome-org:device:Source:1</deviceType>
<friendlyName>Fake OpenHome</friendlyName><manufacturer>Fake Audio</manufacturer><modelName>OH-1</modelName>
<UDN>uuid:fake-openhome-0001</UDN>
<serviceList>
<service><serviceType>urn:av-openhome-org:service:Product:1</serviceType><controlURL>/Product/control</controlURL><eventSubURL>/Product/event</eventSubURL><SCPDURL>/Product/scpd.xml</SCPDURL></service>
<service><serviceType>urn:av-openhome-org:service:Playlist:1</serviceType><controlURL>/Playlist/control</controlURL><eventSubURL>/Playlist/event</eventSubURL><SCPDURL>/Playlist/scpd.xml</SCPDURL></service>
</serviceList></device></root>)";
}  // namespace

FakeOpenHome::FakeOpenHome() {
    server_.route("GET", "/description.xml", [](const HttpServerRequest&) {
        return HttpServerResponse::text(200, kDescription, "text/xml");
    });
    server_.route("POST", "/Playlist/control", [this](const HttpServerRequest& r) { return handle(r); });
}

// The control handler captures this, so the server is stopped before the members it uses are
// destroyed.
FakeOpenHome::~FakeOpenHome() {
    server_.stop();
}

// The text goes into the reply unescaped and unchecked, so it need not be a number.
void FakeOpenHome::set_new_id_text(std::string text) {
    std::lock_guard lk(mutex_);
    new_id_ = std::move(text);
}

// Each entry serves one call. Two entries for "Insert" hit the next two Inserts in the order they
// were added, and other actions pass untouched.
void FakeOpenHome::fail_next(std::string action, int http_status) {
    std::lock_guard lk(mutex_);
    faults_.emplace_back(std::move(action), http_status);
}

void FakeOpenHome::drop_next(std::string action) {
    // Status 0 is the mark that handle() turns into a dropped connection.
    fail_next(std::move(action), 0);
}

std::vector<std::string> FakeOpenHome::actions() const {
    std::lock_guard lk(mutex_);
    std::vector<std::string> out;
    for (const auto& [a, b] : log_) out.push_back(a);
    return out;
}

std::vector<std::string> FakeOpenHome::bodies(const std::string& action) const {
    std::lock_guard lk(mutex_);
    std::vector<std::string> out;
    for (const auto& [a, b] : log_)
        if (a == action) out.push_back(b);
    return out;
}

HttpServerResponse FakeOpenHome::handle(const HttpServerRequest& r) {
    std::string soap = r.header("SOAPAction").value_or("");
    soap.erase(std::remove(soap.begin(), soap.end(), '"'), soap.end());
    // Takes what follows the '#': "urn:av-openhome-org:service:Playlist:1#Insert" gives "Insert".
    // Without a '#', npos + 1 wraps to 0 and the whole header value is the action.
    const std::string action = soap.substr(soap.find('#') + 1);
    std::lock_guard lk(mutex_);
    // Logged before the fault check, so failed and dropped calls also appear in actions() and
    // bodies().
    log_.emplace_back(action, r.body);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->first != action) continue;
        int status = it->second;
        // The status is copied out first because erase invalidates the iterator; both paths below
        // return without touching it again.
        faults_.erase(it);
        if (status == 0) {
            HttpServerResponse dropped;
            dropped.drop = true;
            return dropped;
        }
        return HttpServerResponse::text(
            status,
            "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>800</errorCode>"
            "</UPnPError></detail></s:Fault></s:Body></s:Envelope>",
            "text/xml");
    }
    std::string inner;
    // Other actions, and an Insert with an empty new_id_, get a response element with nothing
    // inside.
    if (action == "Insert" && !new_id_.empty()) inner = "<NewId>" + new_id_ + "</NewId>";
    return HttpServerResponse::text(
        200,
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
        "envelope/\"><s:Body><u:" +
            action +
            "Response xmlns:u=\"urn:av-openhome-org:"
            "service:Playlist:1\">" +
            inner + "</u:" + action + "Response></s:Body></s:Envelope>",
        "text/xml");
}

}  // namespace velmora::test
