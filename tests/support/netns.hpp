#pragma once
// Network-namespace harness for tests that need real renderers on a real
// (virtual) network. It makes a namespace and a veth pair: the host end stays
// in the test's namespace, the other end lives in the new one, both with
// addresses from a documentation network (/30 blocks by default, so several
// harnesses run side by side). Multicast (239.0.0.0/8) is routed to the host
// end. Nothing it starts can reach any other network.
//
// Multicast from the test: with several harnesses alive the 239/8 route
// points at whichever came first, so send with IP_MULTICAST_IF set to
// host_address() and join groups on that address.
//
// Needs CAP_NET_ADMIN (root). When namespaces are not permitted, create()
// says so and tests skip with VELMORA_NETNS_OR_SKIP.
//
// Owned by one test thread; not thread-safe. Children get SIGKILL if the
// creating thread dies, and are killed on teardown in any case.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::test {

struct NetnsOptions {
    // First address of a /24 ("198.51.100.0"). Empty: the first of
    // 198.51.100.0, 203.0.113.0 and 192.0.2.0 that no interface of this host
    // already uses.
    std::string subnet;
    int prefix = 30;  // 24..30: size of the block this harness claims in the subnet
};

struct NetnsError {
    bool not_permitted = false;  // namespaces unavailable here: skip, do not fail
    std::string reason;
};

// A process started by the harness. Its stdout and stderr go to log_path().
class ChildProcess {
  public:
    ChildProcess(pid_t pid, std::filesystem::path log) : pid_(pid), log_(std::move(log)) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // SIGTERM, then SIGKILL after `grace`; returns the exit status as run_tool does.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    const std::filesystem::path& log_path() const { return log_; }
    std::string log() const;
    // "running", "exited with status 1" or "killed by signal 11 (Segmentation fault)".
    std::string status_text();

  private:
    void reaped(int wait_status);

    pid_t pid_;
    std::filesystem::path log_;
    int status_ = -1;
    int wait_status_ = 0;
    bool reaped_ = false;
};

struct RendererOptions {
    std::string friendly_name = "Velmora Test Renderer";
    std::string uuid;                                // empty: a fresh random one
    int port = 49494;                                // gmediarender accepts 49152..65535
    std::chrono::milliseconds ready_timeout{60000};  // a hang's bound
    // The sink keeps the clock, so a track lasts its length as on a device;
    // otherwise tracks end as fast as they decode.
    bool realtime = false;
    std::vector<std::string> extra_args;
};

struct Renderer {
    std::string friendly_name;
    std::string uuid;
    int port = 0;
    std::string description_url;      // http://<ns address>:<port>/description.xml
    ChildProcess* process = nullptr;  // owned by the harness
    std::filesystem::path log_path;   // gmediarender's own log
};

// What became of a renderer and what it wrote: for a failure's message.
std::string renderer_report(const Renderer& renderer);

// Adds the renderer's report to a test that has failed by the time it goes
// out of scope; declare it after the harness, so it runs before teardown.
class RendererReportOnFailure {
  public:
    explicit RendererReportOnFailure(const Renderer& renderer) : renderer_(renderer) {}
    ~RendererReportOnFailure();
    RendererReportOnFailure(const RendererReportOnFailure&) = delete;
    RendererReportOnFailure& operator=(const RendererReportOnFailure&) = delete;

  private:
    const Renderer& renderer_;
};

class NetnsHarness {
  public:
    static std::expected<std::unique_ptr<NetnsHarness>, NetnsError> create(const NetnsOptions& options = {});
    ~NetnsHarness();
    NetnsHarness(const NetnsHarness&) = delete;
    NetnsHarness& operator=(const NetnsHarness&) = delete;

    const std::string& name() const { return name_; }
    const std::string& host_interface() const { return host_if_; }
    const std::string& ns_interface() const { return ns_if_; }
    const std::string& host_address() const { return host_addr_; }  // the test talks from here
    const std::string& ns_address() const { return ns_addr_; }      // processes inside listen here
    int prefix() const { return prefix_; }

    // Starts argv inside the namespace (no shell). The harness owns the child.
    ChildProcess& run(const std::vector<std::string>& argv);

    // A TCP counter of the namespace's own stack from /proc/net/snmp
    // ("ActiveOpens": every connect made inside; "OutRsts"); nullopt when
    // it cannot be read.
    std::optional<std::uint64_t> tcp_counter(const std::string& name);

    // Starts gmediarender inside the namespace and waits until its HTTP port answers.
    std::expected<Renderer, std::string> start_gmediarender(const RendererOptions& options = {});

  private:
    NetnsHarness() = default;
    void teardown();

    std::string name_, host_if_, ns_if_, host_addr_, ns_addr_;
    int prefix_ = 30;
    std::vector<int> lock_fds_;
    std::filesystem::path work_dir_;
    std::vector<std::unique_ptr<ChildProcess>> children_;
    bool created_ns_ = false;
    bool created_link_ = false;
};

}  // namespace velmora::test

// Declares `var` (a NetnsHarness&) or skips the test when namespaces are not
// permitted; any other failure to build the harness fails the test.
#define VELMORA_NETNS_OR_SKIP(var, ...)                                                       \
    auto var##_created = ::velmora::test::NetnsHarness::create(__VA_ARGS__);                  \
    if (!var##_created && var##_created.error().not_permitted)                                \
        GTEST_SKIP() << "network namespaces not permitted: " << var##_created.error().reason; \
    ASSERT_TRUE(var##_created) << var##_created.error().reason;                               \
    ::velmora::test::NetnsHarness& var = **var##_created
