// The Samba server of the tests leaves nothing running: smbd starts
// samba-dcerpcd for a share listing, and it its rpcd_* workers, in sessions
// of their own; all of them end with the server.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/shares/smb_shares.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/samba_server.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::discovery {
namespace {

using velmora::test::SambaServer;

// "<pid> <program>" of each process, for failure messages and the checks.
std::string programs(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t pid : pids)
        out += std::to_string(pid) + " " + velmora::test::read_text("/proc/" + std::to_string(pid) + "/comm");
    return out;
}

TEST(IntegrationSambaServer, NoProcessOfTheServerOutlivesIt) {
    velmora::test::TempEnv env;
    VELMORA_NETNS_OR_SKIP(ns);
    {
        SambaServer samba(ns, env.root() / "samba");
        ASSERT_TRUE(samba.wait_ready()) << samba.log();
        // The listing is an RPC call, which smbd hands to samba-dcerpcd.
        platform::shares::SmbShareLister lister;
        auto shares = lister.list_shares(ns.ns_address());
        ASSERT_TRUE(shares) << shares.error().message << samba.log();
        ASSERT_NE(programs(SambaServer::samba_processes(ns)).find("samba-dcerpcd"), std::string::npos)
            << programs(SambaServer::processes_in(ns));
    }
    const auto left = SambaServer::processes_in(ns);
    EXPECT_TRUE(left.empty()) << programs(left);
}

}  // namespace
}  // namespace velmora::discovery
