/*
 * Audits the proxy's port range in the firewall and, when it is not open, either opens it directly
 * or leads the user through a repair. The entry points share one pattern: resolve the service
 * executable, ask for the service rule's findings, then act according to whether the process is
 * elevated. A repair accepted in the dialog runs on the runtime and ends with a verification whose
 * result is emitted to the page. The offer made at startup and the one made after an install share
 * an atomic flag, so that path raises the dialog at most once per process. Spawned coroutines and
 * dialog handlers hold a bare this, so the object must outlive them.
 */
#include "daemon/firewall_rules.hpp"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/blocking_call.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "daemon/poll_pause.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "platform/firewall/firewall_backend.hpp"

namespace velmora::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
bool is_service_rule(const FirewallFinding& f) {
    return f.rule == kServiceRuleName;
}

// Some("…") with the value escaped, or None.
std::string debug_optional(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(\"";
    for (char c : *v) {
        if (c == '"' || c == '\\') {
            // Escaping the quote and the backslash keeps the end of the value recognisable in the
            // log line.
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The doubled braces are fmt's escape for literal ones. The cast to unsigned makes the
            // number print as hex instead of as a character.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
            out.push_back(c);
        }
    }
    return out + "\")";
}
}  // namespace

std::string_view finding_kind_name(FirewallFinding::Kind k) noexcept {
    switch (k) {
        case FirewallFinding::Kind::Missing:
            return "missing";
        case FirewallFinding::Kind::Disabled:
            return "disabled";
        case FirewallFinding::Kind::WrongProfile:
            return "wrong_profile";
    }
    return "missing";
}

std::string firewall_guidance(std::string_view player_name) {
    // Trimming first means a name made up of spaces gets the same fallback as an empty one.
    auto name = core::trim(player_name);
    return std::string(name.empty() ? std::string_view("Your network player") : name) +
           " accepted playback but could not download audio from this computer — the firewall is blocking "
           "Velmora's audio proxy. Choose \"Repair network access\" when prompted — Velmora will request "
           "firewall "
           "exceptions for Velmora and its audio service. If you use another security suite, its own "
           "firewall may "
           "also need to allow Velmora.";
}

FirewallRules::FirewallRules(core::Runtime& runtime, platform::FirewallBackend& backend,
                             const ServiceControl& control, FirewallConfig config)
    : runtime_(runtime), backend_(backend), control_(control), config_(std::move(config)) {
    // Filling in a default here lets the later calls to config_.elevated() go without a null
    // check. It tests the effective user id, so a process started with root's rights counts as
    // elevated. The other two callbacks get no default and are checked where they are used.
    if (!config_.elevated) config_.elevated = [] { return ::geteuid() == 0; };
}

// An installed copy that is not usable is passed over in favour of the shipped one. Callers use
// the result as a precondition and for no more than that; the path does not enter the rule.
std::optional<fs::path> FirewallRules::firewall_service_executable() const {
    if (service_binary_usable(installed_service_binary_path())) return installed_service_binary_path();
    if (auto shipped = control_.find_service_binary()) return *shipped;
    return std::nullopt;
}

// Returns either no findings or one for each of the two rules, because a single port query answers
// for both.
asio::awaitable<std::vector<FirewallFinding>> FirewallRules::audit_firewall_rules() {
    std::vector<FirewallFinding> out;
    if (!backend_.running()) co_return out;
    // A query that fails is treated like a closed port, so an error from the backend shows up as
    // missing rules and can lead to a repair.
    auto open = co_await backend_.port_open(config_.port_spec);
    if (open && *open) co_return out;
    // Both programs' listeners share the one port range.
    for (const char* rule : {kServiceRuleName, kDesktopRuleName})
        out.push_back(
            {rule, fmt::format("Firewall rule \"{}\" is missing", rule), FirewallFinding::Kind::Missing});
    co_return out;
}

// Narrows the audit to the rule that drives repairs. The desktop rule's finding is still logged by
// the startup audit but is not acted on separately, as opening the range covers both programs.
asio::awaitable<std::vector<FirewallFinding>> FirewallRules::service_findings() {
    auto all = co_await audit_firewall_rules();
    std::erase_if(all, [](const FirewallFinding& f) { return !is_service_rule(f); });
    co_return all;
}

asio::awaitable<void> FirewallRules::log_firewall_audit() {
    auto findings = co_await audit_firewall_rules();
    for (const auto& f : findings)
        VLOG_WARN(kFirewallTarget, "[Firewall] startup audit: {} ({})", f.detail, finding_kind_name(f.kind));
    if (findings.empty())
        VLOG_INFO(kFirewallTarget,
                  "[Firewall] startup audit OK — service and GUI inbound rules enabled for Private/Domain");
}

// Direct route, taken by callers that have found the process elevated. The backend's status is
// returned unchanged, so logging a failure is left to the caller.
asio::awaitable<core::Status> FirewallRules::apply_firewall_rules() {
    if (!firewall_service_executable()) co_return core::fail("velmora-service not found");
    auto st = co_await backend_.open_port(config_.port_spec, true);
    if (st)
        VLOG_INFO(kFirewallTarget,
                  "[Firewall] inbound program rule '{}' applied for {} (profiles=private,domain)",
                  kServiceRuleName, config_.port_spec);
    co_return st;
}

// The rule is by port: the repair needs no program path.
asio::awaitable<core::Status> FirewallRules::launch_elevated_firewall_repair() {
    // Passes false where the direct route passes true; the port range is the same.
    auto st = co_await backend_.open_port(config_.port_spec, false);
    if (!st) co_return core::fail("Could not run the firewall repair: " + st.error().text());
    VLOG_INFO(kFirewallTarget, "[Firewall] elevated repair launched");
    co_return core::Status{};
}

asio::awaitable<core::Status> FirewallRules::repair_firewall_access() {
    co_return co_await launch_elevated_firewall_repair();
}

// Meant for the case where the proxy's self-probe has failed. Healthy tells the caller that the
// rule is not the cause, while NeedsRepair covers both a failed direct attempt and a process
// without the rights to try.
asio::awaitable<SelfHealOutcome> FirewallRules::elevated_firewall_self_heal() {
    if (!firewall_service_executable()) {
        VLOG_WARN(kFirewallTarget, "[Firewall] self-heal skipped — velmora-service not found");
        co_return SelfHealOutcome::NoServiceExecutable;
    }
    auto findings = co_await service_findings();
    if (findings.empty()) {
        VLOG_INFO(kFirewallTarget, "[Firewall] self-probe failed but service inbound rule is healthy");
        co_return SelfHealOutcome::Healthy;
    }
    for (const auto& f : findings) VLOG_WARN(kFirewallTarget, "[Firewall] self-heal audit: {}", f.detail);
    if (config_.elevated()) {
        auto st = co_await apply_firewall_rules();
        if (st) co_return SelfHealOutcome::Applied;
        VLOG_WARN(kFirewallTarget, "[Firewall] elevated self-heal failed: {}", st.error().text());
        co_return SelfHealOutcome::NeedsRepair;
    }
    VLOG_INFO(
        kFirewallTarget,
        "[Firewall] self-probe failed, rule unhealthy, not elevated — repair available (authorisation)");
    co_return SelfHealOutcome::NeedsRepair;
}

// The first audit serves the log and the second the decision. This step doesn't prompt the user;
// without elevation it logs and leaves the rule alone.
asio::awaitable<void> FirewallRules::ensure_firewall_rules_at_startup() {
    co_await log_firewall_audit();
    if (!firewall_service_executable()) {
        VLOG_DEBUG(kFirewallTarget, "[Firewall] startup ensure skipped — proxy executable not resolved");
        co_return;
    }
    if ((co_await service_findings()).empty()) {
        VLOG_DEBUG(kFirewallTarget, "[Firewall] inbound service rule healthy at startup");
        co_return;
    }
    if (config_.elevated()) {
        if (auto st = co_await apply_firewall_rules(); !st)
            VLOG_WARN(kFirewallTarget, "[Firewall] startup ensure failed: {}", st.error().text());
    } else {
        VLOG_INFO(kFirewallTarget,
                  "[Firewall] inbound rule unhealthy at startup — standard user; repair prompt will run "
                  "(authorisation if accepted)");
    }
}

// Missing, non-boolean and false values of the field are treated alike: nothing is shown.
void FirewallRules::offer_firewall_repair(core::Json payload) {
    auto avail = payload.find("repair_available");
    if (avail == payload.end() || !avail->is_boolean() || !avail->get<bool>()) return;
    // Loaded once into a local, so the test and the call use the same pointer even if set_prompt
    // runs in between.
    RepairPrompt* prompt = prompt_.load();
    if (!prompt) return;
    // The closure takes the record by move because this function returns before the step runs;
    // mutable allows the record to be moved on from inside it.
    prompt->run_on_main(
        [this, record = std::move(payload)]() mutable { show_firewall_repair_prompt(std::move(record)); });
}

void FirewallRules::show_firewall_repair_prompt(core::Json record) {
    show_firewall_repair_dialog(record);
}

void FirewallRules::show_firewall_repair_dialog(const core::Json& record) {
    // The pointer is loaded again because this runs later than the offer, and the prompt may have
    // been cleared in the meantime.
    RepairPrompt* prompt = prompt_.load();
    if (!prompt) return;
    auto guidance = record.find("guidance");
    std::string message =
        guidance != record.end() && guidance->is_string()
            ? guidance->get<std::string>()
            : "The firewall is blocking network players from reaching Velmora's audio proxy.";
    prompt->ask("Repair network access", std::move(message), "Repair network access", "Not now",
                [this](bool accepted) {
                    if (!accepted) return;
                    // The repair is spawned on the runtime so that the answer handler returns at
                    // once and doesn't hold up the thread that delivered it.
                    asio::co_spawn(
                        runtime_.io(),
                        [this]() -> asio::awaitable<void> {
                            auto st = co_await repair_firewall_access();
                            if (!st) {
                                VLOG_WARN(kFirewallTarget, "[Firewall] repair_firewall_access failed: {}",
                                          st.error().text());
                                co_return;
                            }
                            VLOG_INFO(kFirewallTarget,
                                      "[Firewall] user initiated repair — elevated launcher started");
                            // Runs after the launch succeeded, which does not yet show that the
                            // rule is in place; hence the polling there.
                            co_await verify_firewall_repair();
                        },
                        asio::detached);
                });
}

asio::awaitable<void> FirewallRules::offer_firewall_repair_at_startup() {
    if (!firewall_service_executable()) co_return;
    if ((co_await service_findings()).empty()) co_return;
    // The exchange comes after the checks, so a healthy start doesn't use up the one offer, and it
    // lets a single caller through if two arrive together. The flag stays set even if
    // offer_firewall_repair finds no prompt, so set_prompt has to come first.
    if (offered_.exchange(true)) co_return;
    VLOG_WARN(kFirewallTarget,
              "[Firewall] inbound rule missing at startup — offering repair before playback");
    core::Json payload = core::Json::object();
    payload["guidance"] = firewall_guidance("");
    payload["repair_available"] = true;
    payload["self_probe"] = "fail";
    offer_firewall_repair(std::move(payload));
}

// Waits for the repair to take effect, then reports the rule and the probe separately. With the
// default timings an unsuccessful repair takes 2000 ms + 24 x 500 ms = 14 s, plus the time spent
// on the audits.
asio::awaitable<void> FirewallRules::verify_firewall_repair() {
    co_await pause_for(config_.timings.verify_start);
    for (unsigned i = 0; i < config_.timings.verify_reads; ++i) {
        // Leaves early on the first clean audit; running out of reads is not an error, since the
        // final state is read again for the payload.
        if ((co_await service_findings()).empty()) break;
        co_await pause_for(config_.timings.verify_poll);
    }
    const std::uint16_t port = config_.proxy_port ? config_.proxy_port() : 0;
    // The short circuit skips the pool when there is no port or no probe, and that is reported as
    // "fail". The probe blocks, so it runs off the coroutine's thread; port stays valid for the
    // reference capture because the coroutine frame is suspended until the result is back.
    const bool probed = port != 0 && config_.self_probe &&
                        co_await core::on_blocking_pool(runtime_, [&] { return config_.self_probe(port); });
    core::OrderedJson payload;
    // Audited afresh, so the page gets the state after the probe instead of the last poll's.
    payload["rule_present"] = (co_await service_findings()).empty();
    payload["self_probe"] = probed ? "ok" : "fail";
    VLOG_INFO(kFirewallTarget, "[Firewall] repair finished self_probe={} payload={}", probed ? "ok" : "fail",
              payload.dump());
    if (auto* page = page_.load()) page->emit_ordered("proxy_repair_completed", payload);
}

// Tries the least intrusive route first: direct write if elevated, then the elevated launcher,
// then the dialog. A failure of one falls through to the next. A launch that succeeds is not
// followed by verify_firewall_repair here.
asio::awaitable<void> FirewallRules::check_firewall_after_install() {
    if (!firewall_service_executable()) co_return;
    if ((co_await service_findings()).empty()) {
        VLOG_INFO(kFirewallTarget, "[Firewall] inbound rules present after install/update");
        co_return;
    }
    // The installer's marker is quoted in the log for diagnosis and has no influence on what
    // happens next.
    VLOG_WARN(kFirewallTarget, "[Firewall] inbound rules missing after install/update installer_status={}",
              debug_optional(read_firewall_install_marker()));
    if (config_.elevated()) {
        auto st = co_await apply_firewall_rules();
        if (st) {
            VLOG_INFO(kFirewallTarget, "[Firewall] post-update elevated ensure succeeded");
            co_return;
        }
        VLOG_WARN(kFirewallTarget, "[Firewall] post-update elevated ensure failed: {}", st.error().text());
    }
    if (auto st = co_await launch_elevated_firewall_repair())
        VLOG_INFO(kFirewallTarget, "[Firewall] post-update elevated repair launcher started (authorisation)");
    else
        co_await offer_firewall_repair_at_startup();
}

void FirewallRules::check_after_install() {
    // Returns immediately; the outcome is visible through the log and a possible dialog, not to
    // the caller.
    asio::co_spawn(runtime_.io(), check_firewall_after_install(), asio::detached);
}

std::optional<std::string> FirewallRules::read_firewall_install_marker() const {
    const fs::path exe = core::current_exe();
    if (exe.empty()) return std::nullopt;
    // A file that can't be opened makes the first getline fail, so it gives nullopt just as a file
    // without the line does.
    std::ifstream in(exe.parent_path() / "firewall_install_verified.txt");
    for (std::string line; std::getline(in, line);) {
        auto t = core::trim(line);
        // 7 is the length of "status=", so "status=ok" gives "ok". The first such line wins, and
        // an empty value is returned as an empty string, not as nullopt.
        if (t.starts_with("status=")) return std::string(t.substr(7));
    }
    return std::nullopt;
}

}  // namespace velmora::daemon
