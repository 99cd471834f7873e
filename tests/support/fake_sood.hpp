#pragma once
// A RAAT network player as SOOD sees it, run inside a test namespace: it
// listens on UDP 9003 (joined to the SOOD group on the namespace address),
// answers every SOOD query with its properties and logs the query bytes, or
// announces itself to the group every 200 ms, or stays silent; and it
// accepts TCP connections on its RAAT port, where it answers a get_info
// request with {"status":"Success","info":{"name":<info_name>}} when one
// is given.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/netns.hpp"

namespace velmora::test {

struct FakeSoodOptions {
    std::string name = "Study DAC";
    std::string unique_id = "a1b2c3";
    std::uint16_t raat_port = 9200;
    bool announce = false;  // announce instead of answering queries
    bool sood = true;       // false: no SOOD at all, only the RAAT port
    std::string info_name;  // empty: the RAAT port closes every connection
    // Set: the player lives at this other address of the namespace and
    // answers unicast queries to it only (no group, no broadcast).
    std::string address;
};

class FakeSoodDevice {
  public:
    FakeSoodDevice(NetnsHarness& ns, const std::filesystem::path& dir, FakeSoodOptions options = {});
    // Waits (bounded against a hang) until the device listens.
    bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(30)) const;
    // The queries received so far, in order.
    std::vector<std::vector<std::uint8_t>> queries() const;
    ChildProcess& process() { return *process_; }

  private:
    std::filesystem::path log_;
    ChildProcess* process_ = nullptr;
};

}  // namespace velmora::test
