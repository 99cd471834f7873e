#pragma once
// Samba's file server (Debian `samba`) inside a test namespace, with a
// configuration of its own: guest access, the given shares plus a hidden
// one ("backup$"), every state folder under the test's directory, listening
// on the namespace's link only. nmbd (the NetBIOS name server) is started on
// request.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/netns.hpp"

namespace velmora::test {

struct SambaOptions {
    std::string netbios_name = "VMTESTNAS";
    std::vector<std::string> shares = {"Music", "Photos"};
};

class SambaServer {
  public:
    SambaServer(NetnsHarness& ns, const std::filesystem::path& dir, SambaOptions options = {});
    // Waits (bounded against a hang) until port 445 answers.
    bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(60)) const;
    void start_nmbd();
    std::string log() const;

  private:
    NetnsHarness& ns_;
    std::filesystem::path conf_;
    ChildProcess* smbd_ = nullptr;
    ChildProcess* nmbd_ = nullptr;
};

}  // namespace velmora::test
