#pragma once
// Samba's file server (Debian `samba`) inside a test namespace, with a
// configuration of its own: guest access, the given shares plus a hidden
// one ("backup$"), every state folder under the test's directory, listening
// on the namespace's link only. nmbd (the NetBIOS name server) is started on
// request. smbd starts samba-dcerpcd (and it its rpcd_* workers) in a session
// of their own, out of reach of the harness's process groups: the server
// ends every Samba program of its namespace when destroyed.
#include <sys/types.h>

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
    ~SambaServer();
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;
    // Waits (bounded against a hang) until port 445 answers.
    bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(60)) const;
    void start_nmbd();
    std::string log() const;
    // Live (not zombie) processes of the namespace running one of Samba's
    // programs (smbd, nmbd, samba-dcerpcd, rpcd_*, samba-bgqd).
    static std::vector<pid_t> samba_processes(const NetnsHarness& ns);
    // Every live process of the namespace, whatever it runs.
    static std::vector<pid_t> processes_in(const NetnsHarness& ns);

  private:
    NetnsHarness& ns_;
    std::filesystem::path conf_;
    ChildProcess* smbd_ = nullptr;
    ChildProcess* nmbd_ = nullptr;
};

}  // namespace velmora::test
