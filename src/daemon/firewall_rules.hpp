#pragma once
// The inbound rules both programs need so that network renderers can fetch
// audio from the stream proxy: audited at start, written at once when this
// process may change the firewall, otherwise offered to the user as a
// repair (the system asks for authorisation), verified after a repair the
// user started, and checked after an install or update. On Linux a rule is
// the proxy's port range open in firewalld's default zone; with no firewalld
// running every rule is healthy and nothing is written.
//
// Coroutines on the runtime; the start-up offer is made once per process.
// Owned by the application object; the page and the prompt are set by the
// setup step.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "daemon/update_integrity.hpp"

namespace velmora::core {
class EventSink;
class Runtime;
}  // namespace velmora::core
namespace velmora::platform {
class FirewallBackend;
}

namespace velmora::daemon {

class ServiceControl;

inline constexpr const char* kFirewallTarget = "velmora_connector_core::windows_firewall";
inline constexpr const char* kServiceRuleName = "Velmora Audio Proxy (Inbound)";
inline constexpr const char* kDesktopRuleName = "Velmora (Inbound)";

struct FirewallFinding {
    enum class Kind { Missing, Disabled, WrongProfile };
    std::string rule;
    std::string detail;
    Kind kind = Kind::Missing;
};
std::string_view finding_kind_name(FirewallFinding::Kind k) noexcept;

enum class SelfHealOutcome { Applied, Healthy, NeedsRepair, NoServiceExecutable };

// Asks the user a yes/no question without blocking; `answer` runs once with
// whether the first choice was taken. `run_on_main` hands a one-shot step to
// the window event loop's thread without waiting for it.
class RepairPrompt {
  public:
    virtual ~RepairPrompt() = default;
    virtual void run_on_main(std::function<void()> step) = 0;
    virtual void ask(std::string title, std::string message, std::string accept_label,
                     std::string decline_label, std::function<void(bool accepted)> answer) = 0;
};

struct FirewallTimings {
    std::chrono::milliseconds verify_start{2000};
    std::chrono::milliseconds verify_poll{500};
    unsigned verify_reads = 24;
};

struct FirewallConfig {
    // The local HTTP server's ports.
    std::string port_spec = "8888-8900/tcp";
    // Whether this process may change the firewall itself.
    std::function<bool()> elevated;
    // The proxy's port (0: none) and the probe through the LAN address.
    std::function<std::uint16_t()> proxy_port;
    std::function<bool(std::uint16_t port)> self_probe;
    FirewallTimings timings;
};

class FirewallRules final : public PostUpdateCheck {
  public:
    FirewallRules(core::Runtime& runtime, platform::FirewallBackend& backend, const ServiceControl& control,
                  FirewallConfig config = {});

    void set_app_handle(core::EventSink* page) noexcept { page_.store(page); }
    void set_prompt(RepairPrompt* prompt) noexcept { prompt_.store(prompt); }

    // The service executable the rules are for: the installed copy, else the shipped one.
    std::optional<std::filesystem::path> firewall_service_executable() const;
    boost::asio::awaitable<std::vector<FirewallFinding>> audit_firewall_rules();
    boost::asio::awaitable<void> log_firewall_audit();
    boost::asio::awaitable<core::Status> apply_firewall_rules();
    boost::asio::awaitable<core::Status> launch_elevated_firewall_repair();
    boost::asio::awaitable<core::Status> repair_firewall_access();
    boost::asio::awaitable<SelfHealOutcome> elevated_firewall_self_heal();
    boost::asio::awaitable<void> ensure_firewall_rules_at_startup();
    // When the status record's "repair_available" is the boolean true, hands
    // the prompt step, owning a copy of the record, to the main thread.
    void offer_firewall_repair(core::Json payload);
    // The one-shot prompt step (main thread): shows the dialog, not waiting
    // for the answer, which the dialog's own handler receives.
    void show_firewall_repair_prompt(core::Json record);
    // The two-button dialog; its text is the record's "guidance" when that
    // is a text.
    void show_firewall_repair_dialog(const core::Json& record);
    boost::asio::awaitable<void> offer_firewall_repair_at_startup();
    boost::asio::awaitable<void> check_firewall_after_install();
    boost::asio::awaitable<void> verify_firewall_repair();
    // "status=" of the installer's marker beside the program, when present.
    std::optional<std::string> read_firewall_install_marker() const;

    // PostUpdateCheck
    void check_after_install() override;

  private:
    boost::asio::awaitable<std::vector<FirewallFinding>> service_findings();

    core::Runtime& runtime_;
    platform::FirewallBackend& backend_;
    const ServiceControl& control_;
    FirewallConfig config_;
    std::atomic<core::EventSink*> page_{nullptr};
    std::atomic<RepairPrompt*> prompt_{nullptr};
    std::atomic<bool> offered_{false};
};

// The guidance of the repair offer for a player (empty: "Your network player").
std::string firewall_guidance(std::string_view player_name);

}  // namespace velmora::daemon
