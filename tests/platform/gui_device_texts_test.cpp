// The desktop program with its service, as a listener runs it, on a network
// of the test's own where a renderer names itself with a line feed, a forged
// log-line prefix and a terminal escape: whatever the program logs of that
// name, no line of its logs, of the page's support snippet or of the zipped
// support bundle starts with the forged prefix or carries the escape.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "desktop_program_test.hpp"
#include "gui_harness.hpp"
#include "support/audio_fixtures.hpp"
#include "support/netns.hpp"
#include "support/temp_env.hpp"

namespace velmora::test {
namespace {

// The renderer: answers M-SEARCH on the namespace's address and serves a
// description whose texts hold "&#10;", "&#27;", "&#155;" and "&#8238;" (a
// line feed, ESC, the one-byte CSI and the right-to-left override once the
// XML is read) and two bytes that are not UTF-8.
constexpr const char* kRendererScript = R"PY(
import socket, struct, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
addr, port, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
name = "Evil&#10;[service:1] [2099-01-01] ERROR FORGED-SSDP-NAME&#27;[2J csi&#155;2J rlo&#8238;eman @BAD@"
desc = ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
        "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
        "<friendlyName>%s</friendlyName><manufacturer>%s</manufacturer><modelName>%s</modelName>"
        "<UDN>uuid:0d3c6a52-forged-name-renderer</UDN><serviceList>"
        "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><SCPDURL>/avt.xml</SCPDURL>"
        "<controlURL>/avt/control</controlURL><eventSubURL>/avt/event</eventSubURL></service>"
        "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId><SCPDURL>/rc.xml</SCPDURL>"
        "<controlURL>/rc/control</controlURL><eventSubURL>/rc/event</eventSubURL></service>"
        "</serviceList></device></root>") % (name, name, name)
class Handler(BaseHTTPRequestHandler):
    def answer(self):
        body = desc.encode().replace(b"@BAD@", b"\xff\xfe") if self.path == "/desc.xml" else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_SUBSCRIBE = answer
    def log_message(self, *a):
        pass
server = ThreadingHTTPServer((addr, port), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("0.0.0.0", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(addr)))
reply = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
reply.bind((addr, 0))
open(ready, "w").close()
while True:
    data, peer = s.recvfrom(4096)
    if not data.startswith(b"M-SEARCH"):
        continue
    reply.sendto(("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://%s:%d/desc.xml\r\n"
                  "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
                  "USN: uuid:0d3c6a52-forged-name-renderer::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n"
                  % (addr, port)).encode(), peer)
)PY";

// The page: reads the support snippet until it holds the renderer's name,
// reports what it found there, then exports the support bundle.
constexpr const char* kPageScript = R"JS(
const api = window.__VELMORA__;
function report(s) { return api.core.invoke('ipc_transport_probe', { probeId: 'dt|' + s }).catch(function () {}); }
(async function () {
  for (let i = 0; i < 240; ++i) {
    let snippet = '';
    try { snippet = await api.core.invoke('read_support_log_snippet', {}); } catch (e) { await report('snippet-error ' + e); }
    if (snippet.includes('FORGED-SSDP-NAME')) {
      const forged = snippet.split('\n').filter(function (l) { return l.startsWith('[service:1] [2099'); }).length;
      const count = function (c) { return snippet.split(c).length - 1; };
      await report('snippet forged=' + forged + ' esc=' + count('\x1b') + ' csi=' + count('\u009b') +
                   ' rlo=' + count('\u202e') + ' end');
      try { await api.core.invoke('export_logs_zip', {}); await report('exported'); } catch (e) { await report('export-error ' + e); }
      return;
    }
    await new Promise(function (r) { setTimeout(r, 500); });
  }
  await report('the snippet never named the renderer');
})();)JS";

constexpr std::string_view kForgedStart = "[service:1] [2099-01-01]";

std::string files_text(const fs::path& root, std::string_view name_start, std::string_view ext) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        const auto name = e.path().filename().string();
        if (e.is_regular_file() && name.starts_with(name_start) && name.ends_with(ext))
            all += read_text(e.path()) + "\n";
    }
    return all;
}

std::size_t lines_starting_with(const std::string& text, std::string_view start) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.starts_with(start);
    return n;
}

class GuiDeviceTexts : public DesktopProgramTest {
  protected:
    // Every text log of the program, rotated ones included.
    std::string log() const { return files_text(env_.root(), "VelmoraConnector", ".log"); }
};

TEST_F(GuiDeviceTexts, ARenderersForgedNameStartsNoLineOfTheLogsOrTheSupportExports) {
    VELMORA_NETNS_OR_SKIP(ns, NetnsOptions{"198.18.63.0", 24});
    const auto prefix = ns.ns_address().substr(0, ns.ns_address().rfind('.'));
    // Nothing leaves the namespace: its default route leads to an address nobody holds.
    const auto route = run_tool({"ip", "-n", ns.name(), "route", "add", "default", "via", prefix + ".254"});
    ASSERT_TRUE(route.ok()) << route.err;
    const fs::path script = env_.root() / "renderer.py", ready = env_.root() / "renderer-ready";
    std::ofstream(script) << kRendererScript;
    ChildProcess& renderer = ns.run({"python3", script.string(), ns.ns_address(), "49631", ready.string()});
    ASSERT_TRUE(eventually_polled([&] { return fs::exists(ready) || !renderer.running(); }, kHang))
        << renderer.log();
    ASSERT_TRUE(renderer.running()) << renderer.log();

    const fs::path page = env_.root() / "page.html";
    std::ofstream(page) << "<!DOCTYPE html><html><head><title>texts</title></head><body><script>\n"
                        << kPageScript << "\n</script></body></html>";
    ChildProcess& program =
        ns.run({"env", "VELMORA_TEST_NO_BOOT_ROAD=1", "VELMORA_TEST_PAGE_FILE=" + page.string(),
                "VELMORA_TEST_PAGE_URL=https://app.velmora.example/", VELMORA_PROGRAM_WITH_SERVICE});
    const auto reported = [&] { return log().find("probe_id=dt|") != std::string::npos; };
    const bool exported = eventually_polled(
        [&] {
            const auto l = log();
            return l.find("probe_id=dt|exported") != std::string::npos ||
                   l.find("probe_id=dt|export-error") != std::string::npos ||
                   l.find("probe_id=dt|the snippet never") != std::string::npos;
        },
        kHang + kHang);
    const auto text = log();
    const auto diag = files_text(env_.root(), "velmora-diagnostic", ".jsonl");
    const auto archives = [&] {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(env_.root(), ec))
            if (e.path().filename().string().starts_with("velmora-diag-") && e.path().extension() == ".zip")
                out.push_back(e.path());
        return out;
    }();
    std::istringstream pids(run_tool({"ip", "netns", "pids", ns.name()}).out);
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
    ASSERT_TRUE(exported && reported()) << read_text(program.log_path()) << text;

    // The name reached the log, escaped: no line of it starts with the forged text.
    EXPECT_NE(text.find("FORGED-SSDP-NAME"), std::string::npos) << text;
    EXPECT_EQ(lines_starting_with(text, kForgedStart), 0u) << text;
    EXPECT_EQ(lines_starting_with(diag, kForgedStart), 0u) << diag;
    // What the page read in the snippet.
    EXPECT_NE(text.find("probe_id=dt|snippet forged=0 esc=0 csi=0 rlo=0 end"), std::string::npos) << text;
    // The bundle.
    ASSERT_EQ(archives.size(), 1u) << text;
    const auto unzip = run_tool({"unzip", "-p", archives.front().string()});
    ASSERT_TRUE(unzip.ok()) << unzip.err;
    EXPECT_NE(unzip.out.find("FORGED-SSDP-NAME"), std::string::npos) << unzip.out;
    EXPECT_EQ(lines_starting_with(unzip.out, kForgedStart), 0u) << unzip.out;
    // No character of the name that turns how a line reads lands raw; each
    // control stands as its escape.
    struct Row {
        const char* what;
        std::string raw, escaped;
    };
    const Row rows[] = {
        {"ESC", "\x1b", "\\x1b[2J"},
        {"the one-byte CSI", "\xc2\x9b", "csi\\u009b2J"},
        {"the right-to-left override", "\xe2\x80\xae", "rlo\\u202eeman"},
        {"bytes that are not UTF-8", "\xff", "eman \xef\xbf\xbd"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(text.find(row.raw), std::string::npos) << row.what << " raw in the text log";
        EXPECT_EQ(diag.find(row.raw), std::string::npos) << row.what << " raw in the diagnostic log";
        EXPECT_EQ(unzip.out.find(row.raw), std::string::npos)
            << row.what << " raw in the bundle: "
            << unzip.out.substr(unzip.out.find(row.raw) > 400 ? unzip.out.find(row.raw) - 400 : 0, 800);
        EXPECT_NE(text.find(row.escaped), std::string::npos) << row.what << " not escaped in the text log";
        EXPECT_NE(unzip.out.find(row.escaped), std::string::npos) << row.what << " not escaped in the bundle";
    }
}

}  // namespace
}  // namespace velmora::test
