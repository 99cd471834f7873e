#pragma once
// A multicast DNS responder inside a test namespace (python3-zeroconf,
// bound to the namespace's address only): it announces the given services
// until the test ends and answers queries for them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/netns.hpp"

namespace velmora::test {

struct MdnsServiceSpec {
    std::string type;                    // "_raop._tcp.local."
    std::string instance;                // "AABBCCDDEEFF@Den"
    std::string host;                    // "den-speaker.local."
    std::vector<std::string> addresses;  // IPv4 texts
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

class MdnsResponder {
  public:
    MdnsResponder(NetnsHarness& ns, const std::filesystem::path& dir, std::vector<MdnsServiceSpec> services);
    // Waits (bounded against a hang) until every service is registered.
    bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(60)) const;
    ChildProcess& process() { return *process_; }

  private:
    std::filesystem::path ready_;
    ChildProcess* process_ = nullptr;
};

}  // namespace velmora::test
