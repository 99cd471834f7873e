#include "support/mdns_responder.hpp"

#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "support/eventually.hpp"

namespace velmora::test {

namespace {
// The Debian interpreter: python3-zeroconf is installed for it.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = R"(import json, socket, sys, threading
from zeroconf import IPVersion, ServiceInfo, Zeroconf
addr, ready, spec = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
zc = Zeroconf(interfaces=[addr], ip_version=IPVersion.V4Only)
for s in spec:
    zc.register_service(ServiceInfo(s["type"], s["instance"] + "." + s["type"], port=s["port"],
                                    properties=s["txt"], server=s["host"],
                                    addresses=[socket.inet_aton(a) for a in s["addresses"]]))
open(ready, "w").close()
threading.Event().wait()
)";
}  // namespace

MdnsResponder::MdnsResponder(NetnsHarness& ns, const std::filesystem::path& dir,
                             std::vector<MdnsServiceSpec> services)
    : ready_(dir / "mdns-responder.ready") {
    std::filesystem::create_directories(dir);
    const auto script = dir / "mdns_responder.py";
    std::ofstream(script) << kScript;
    core::Json spec = core::Json::array();
    for (const auto& s : services)
        spec.push_back({{"type", s.type},
                        {"instance", s.instance},
                        {"host", s.host},
                        {"addresses", s.addresses},
                        {"port", s.port},
                        {"txt", s.txt}});
    process_ = &ns.run({kPython, script.string(), ns.ns_address(), ready_.string(), spec.dump()});
}

bool MdnsResponder::wait_ready(std::chrono::seconds limit) const {
    bool ready = false;
    eventually([&] { return (ready = std::filesystem::exists(ready_)) || !process_->running(); }, limit,
               std::chrono::milliseconds(20));
    return ready;
}

}  // namespace velmora::test
