// Which host a description's endpoints send to, through the real fetch:
// the device serves its description, SCPD and SOAP answers from inside the
// test's network namespace and notes every request it gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/http_client.hpp"
#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::upnp {
namespace {

// Runs fetch_device_description against a small Python HTTP server and checks both the URLs it
// returns and the requests that reached the server. Each case writes a description file into the
// served directory, empties the request log, fetches, then reads the log back. A case expects
// either a refusal after the description alone was requested, or endpoints under a given prefix
// together with answered ConnectionManager and SCPD probes. The port is shared by the server's
// arguments and the URLs built for the cases.
constexpr int kPort = 49810;

// GET /d/<name> serves <root>/<name>; any other GET ending in scpd.xml an
// SCPD with SetNext; any POST a GetProtocolInfo answer. Every request is
// noted ("GET /d/x.xml") before it is answered.
constexpr const char* kDevice = R"(import http.server, os, sys
addr, port, root, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
SCPD = b'<scpd><actionList><action><name>SetNextAVTransportURI</name></action></actionList></scpd>'
SOAP = (b'<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
        b'<u:GetProtocolInfoResponse xmlns:u="urn:schemas-upnp-org:service:ConnectionManager:1">'
        b'<Source></Source><Sink>http-get:*:audio/flac:*</Sink></u:GetProtocolInfoResponse></s:Body></s:Envelope>')
class Device(http.server.BaseHTTPRequestHandler):
    def note(self):
        with open(log, 'a') as f:
            f.write(self.command + ' ' + self.path + '\n')
    def answer(self, code, body):
        self.send_response(code)
        self.send_header('Content-Type', 'text/xml')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.note()
        name = os.path.join(root, os.path.basename(self.path))
        if self.path.startswith('/d/') and os.path.isfile(name):
            self.answer(200, open(name, 'rb').read())
        elif self.path.endswith('scpd.xml'):
            self.answer(200, SCPD)
        else:
            self.answer(404, b'')
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', 0)))
        self.note()
        self.answer(200, SOAP)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer((addr, port), Device).serve_forever()
)";

// Builds a MediaRenderer description with three services, of which only AVTransport can get an
// SCPDURL. An empty url_base or scpd leaves its element out instead of writing an empty one.
// Arguments go into the XML unescaped, so callers must pass text without markup characters or
// ampersands.
std::string description(const std::string& url_base, const std::string& avt, const std::string& cm,
                        const std::string& rc, const std::string& scpd) {
    auto service = [](const std::string& type, const std::string& ctl, const std::string& scpd_url) {
        return "<service><serviceType>urn:schemas-upnp-org:service:" + type + ":1</serviceType><controlURL>" +
               ctl + "</controlURL>" + (scpd_url.empty() ? "" : "<SCPDURL>" + scpd_url + "</SCPDURL>") +
               "</service>";
    };
    return R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">)" +
           (url_base.empty() ? std::string() : "<URLBase>" + url_base + "</URLBase>") +
           "<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
           "<friendlyName>Shelf</friendlyName><UDN>uuid:shelf-1</UDN><serviceList>" +
           service("AVTransport", avt, scpd) + service("ConnectionManager", cm, "") +
           service("RenderingControl", rc, "") + "</serviceList></device></root>";
}

class IntegrationDescriptionHosts : public ::testing::Test {
  protected:
    test::TempEnv env;
};

TEST_F(IntegrationDescriptionHosts, EndpointsGoOnlyToTheDescriptionsHostAndFollowItsUrlBase) {
    VELMORA_NETNS_OR_SKIP(ns);
    const std::filesystem::path root = env.home() / "device";
    std::filesystem::create_directories(root);
    const std::filesystem::path script = root / "device.py", seen = root / "seen.log";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // script before python3 opens it. The files written below rely on the same thing.
    std::ofstream(script) << kDevice;
    // The order must match sys.argv in the script: address, port, served directory, log file.
    ns.run(
        {"python3", script.string(), ns.ns_address(), std::to_string(kPort), root.string(), seen.string()});
    const std::string host = ns.ns_address(), at = "http://" + host + ":" + std::to_string(kPort);
    std::ofstream(root / "ready.xml") << "<root/>";
    // The script gives no sign that it is listening, so the test polls until a file known to exist
    // comes back with 200. Without this wait the first case could fail on a refused connection.
    ASSERT_TRUE(test::eventually_polled([&] {
        core::HttpRequest probe;
        probe.url = at + "/d/ready.xml";
        probe.timeout = core::Millis{1000};
        auto r = core::http_request(probe);
        return r && r->status == 200;
    }));

    struct Case {
        std::string name;
        std::string url_base;  // "" when the description has none
        std::string endpoint;  // each endpoint: this + its own name ("avt", "cm", "rc", "scpd.xml")
        std::string sent_to;   // where the endpoints must end up; "" when the description is refused
    };
    // In the refused cases the device's address is just the beginning of a longer host name, so a
    // prefix comparison would let them through. In the URLBase cases the endpoints are bare names
    // such as avt: a base on the device's own host moves them to /base/avt, while a base on
    // another host, or one that is only a path, is ignored and they resolve beside the description
    // as /d/avt.
    const std::vector<Case> cases = {
        // Hosts that one URL reader takes for the device and curl for a name
        // of the description's choosing.
        {"dot", "", "http://" + host + ".evil.example/", ""},
        {"letter-port", "", "http://" + host + "x.evil.example:80/", ""},
        {"dash", "", "http://" + host + "-evil.example/", ""},
        {"underscore", "", "http://" + host + "_x/", ""},
        {"absolute-same-host", "", at + "/abs/", at + "/abs/"},
        {"relative", "", "", at + "/d/"},
        {"url-base-same-host", at + "/base/", "", at + "/base/"},
        {"url-base-other-host", "http://192.0.2.250:" + std::to_string(kPort) + "/base/", "", at + "/d/"},
        {"url-base-evil-host", "http://" + host + ".evil.example:" + std::to_string(kPort) + "/base/", "",
         at + "/d/"},
        {"url-base-relative", "/base/", "", at + "/d/"},
    };
    // One-second limits on the SOAP and SCPD probes keep a case short when nothing answers.
    DescriptionFetchOptions opt;
    opt.timings.soap.request = core::Millis{1000};
    opt.timings.scpd = core::Millis{1000};
    for (const auto& c : cases) {
        const std::string file = c.name + ".xml", loc = at + "/d/" + file;
        // A bare scpd.xml resolves to /d/scpd.xml, which the server answers with its built-in SCPD
        // only because no file of that name is in the served directory.
        std::ofstream(root / file) << description(c.url_base, c.endpoint + "avt", c.endpoint + "cm",
                                                  c.endpoint + "rc", c.endpoint + "scpd.xml");
        // Drops the lines of the readiness probe and of earlier cases. The server reopens the log
        // in append mode for each request, so its next line starts the emptied file.
        std::ofstream(seen, std::ios::trunc).close();
        auto r = fetch_device_description(test::checked_url(loc), nullptr, opt);
        // The server notes a request before answering it, so every request whose answer the fetch
        // has received is already in the log.
        const std::string requests = test::read_text(seen);
        if (c.sent_to.empty()) {
            // A result here has no error to read, so the case is reported and skipped; the
            // remaining cases still run.
            if (r) {
                ADD_FAILURE() << c.name << ": kept the control URL " << renderers::url_text(r->control_url);
                continue;
            }
            // The refused control URL makes the AVTransport service count as absent, hence this
            // message. Shelf is the friendlyName from the description.
            EXPECT_EQ(r.error().message, "No AVTransport or OpenHome Playlist service at " + loc +
                                             " (Shelf) — not an audio renderer")
                << c.name;
            // Equality, not a search: the device must have seen the description request and no
            // probe after it.
            EXPECT_EQ(requests, "GET /d/" + file + "\n") << c.name;
            continue;
        }
        if (!r) {
            ADD_FAILURE() << c.name << ": " << r.error().message;
            continue;
        }
        EXPECT_EQ(renderers::url_text(r->control_url), c.sent_to + "avt") << c.name;
        EXPECT_EQ(renderers::url_text(r->cm_url), c.sent_to + "cm") << c.name;
        EXPECT_EQ(renderers::url_text(r->volume_url), c.sent_to + "rc") << c.name;
        // The capability probes were answered by the device at those paths.
        EXPECT_EQ(r->sink_protocols, std::vector<std::string>{"http-get:*:audio/flac:*"}) << c.name;
        // Comes from the SCPD, whose action list names SetNextAVTransportURI.
        EXPECT_TRUE(r->avt_supports_set_next) << c.name;
        // Cuts the scheme, host and port off, since the log holds paths only: a sent_to ending in
        // /base/ gives /base/, and the expected line is POST /base/cm.
        const std::string path = c.sent_to.substr(at.size());
        EXPECT_NE(requests.find("POST " + path + "cm\n"), std::string::npos) << c.name << "\n" << requests;
        EXPECT_NE(requests.find("GET " + path + "scpd.xml\n"), std::string::npos) << c.name << "\n"
                                                                                  << requests;
    }
}

}  // namespace
}  // namespace velmora::upnp
