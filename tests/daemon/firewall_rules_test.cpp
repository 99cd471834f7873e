/*
 * Drives the firewall audit, repair and offer logic against an in-memory firewall, a recording
 * event sink and a scripted prompt. A test sets the fake's flags, runs a coroutine of the rules on
 * the runtime, then reads which port openings, questions and events resulted. An accepted offer
 * carries on in the background, so its outcome is awaited through the page event. The last test
 * swaps the fake for the real firewall-cmd backend, with scripts on PATH recording the arguments
 * it passes.
 */
#include "daemon/firewall_rules.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "daemon/service_control.hpp"
#include "daemon/service_files.hpp"
#include "daemon/service_watch.hpp"
#include "platform/firewall/firewall_backend.hpp"
#include "stand_in.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_env.hpp"

namespace velmora::daemon {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::run_on;

// The firewall as a table: whether it runs, whether the ports are open, and
// what opening them does.
struct FakeFirewall final : platform::FirewallBackend {
    bool on = true;
    bool open = false;
    bool grant = true;        // the user authorises the change
    std::vector<bool> opens;  // `elevated` of each open_port call
    bool running() override { return on; }
    // The port argument is ignored and an answer is always given; the empty optional is never
    // produced here.
    boost::asio::awaitable<std::optional<bool>> port_open(std::string) override { co_return open; }
    // The call is recorded before the outcome is decided, so refused attempts also show up in
    // opens. An elevated call skips the authorisation and succeeds even when grant is false.
    boost::asio::awaitable<core::Status> open_port(std::string, bool elevated) override {
        opens.push_back(elevated);
        if (!elevated && !grant)
            co_return core::fail("firewall-cmd --add-port=8888-8900/tcp failed (status=126)");
        open = true;
        co_return core::Status{};
    }
};

// Both emit forms end in emit_ordered, so a test reads one list of "name payload" strings. The
// mutex is needed because a background repair can emit while the test thread is reading.
struct Page final : core::EventSink {
    std::mutex m;
    std::vector<std::string> events;
    void emit(std::string_view e, const core::Json& p) override {
        emit_ordered(e, core::OrderedJson::parse(p.dump()));
    }
    void emit_to(std::string_view, std::string_view e, const core::Json& p) override { emit(e, p); }
    void emit_ordered(std::string_view e, const core::OrderedJson& p) override {
        std::lock_guard lk(m);
        events.push_back(std::string(e) + " " + p.dump());
    }
};

// Answers inside ask itself, so whatever follows from accepting or declining has been started by
// the time ask returns. The message is stored first and can be checked either way.
struct Prompt final : RepairPrompt {
    bool accept = true;
    int asked = 0;
    std::string message;
    // Steps handed to the main thread: run at once unless held.
    bool hold = false;
    std::vector<std::function<void()>> held;
    void run_on_main(std::function<void()> step) override {
        if (hold)
            held.push_back(std::move(step));
        else
            step();
    }
    void ask(std::string title, std::string msg, std::string ok, std::string no,
             std::function<void(bool)> answer) override {
        ++asked;
        EXPECT_EQ(title, "Repair network access");
        EXPECT_EQ(ok, "Repair network access");
        EXPECT_EQ(no, "Not now");
        message = msg;
        answer(accept);
    }
};

// Member order matters. The environment comes first because control's initializer places a program
// in it, and rules follows the runtime, firewall and control it is built on, so it is destroyed
// before them.
struct Rig {
    velmora::test::TempEnv env;
    core::Runtime rt{"firewall-test", 1, 1};
    ServiceWatch watch;
    ServiceControl control{rt, watch, {.program_exe = test::ship_program(env.root(), test::stand_in_a())}};
    FakeFirewall fw;
    bool elevated = false;
    // The elevated callback reads the field at each call, so a test can change the user's rights
    // after construction. Steps of 10 ms keep the verification after a repair short.
    FirewallRules rules{rt,
                        fw,
                        control,
                        {.elevated = [this] { return elevated; },
                         .proxy_port = [] { return std::uint16_t{0}; },
                         .timings = {.verify_start = 10ms, .verify_poll = 10ms, .verify_reads = 24}}};
    Page page;
    Prompt prompt;
    Rig() {
        rules.set_app_handle(&page);
        rules.set_prompt(&prompt);
    }
};

TEST(FirewallRules, NoFirewallRunningIsHealthyAndWritesNothing) {
    Rig r;
    // The ports are still closed in the fake, so the empty audit below can only come from the
    // firewall not running.
    r.fw.on = false;
    EXPECT_TRUE(run_on(r.rt, r.rules.audit_firewall_rules()).empty());
    run_on(r.rt, r.rules.ensure_firewall_rules_at_startup());
    run_on(r.rt, r.rules.offer_firewall_repair_at_startup());
    run_on(r.rt, r.rules.check_firewall_after_install());
    EXPECT_TRUE(r.fw.opens.empty());
    EXPECT_EQ(r.prompt.asked, 0);
}

TEST(FirewallRules, ClosedPortsAreFoundAndWrittenWhenElevated) {
    Rig r;
    auto findings = run_on(r.rt, r.rules.audit_firewall_rules());
    // The fake has a single open flag, yet two rules are reported missing. One open_port call
    // therefore clears both findings, as the last audit of this test shows.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].rule, "Velmora Audio Proxy (Inbound)");
    EXPECT_EQ(findings[0].detail, "Firewall rule \"Velmora Audio Proxy (Inbound)\" is missing");
    EXPECT_EQ(finding_kind_name(findings[1].kind), "missing");
    // Standard user: the start-up ensure only logs.
    run_on(r.rt, r.rules.ensure_firewall_rules_at_startup());
    EXPECT_TRUE(r.fw.opens.empty());
    r.elevated = true;
    run_on(r.rt, r.rules.ensure_firewall_rules_at_startup());
    EXPECT_EQ(r.fw.opens, std::vector<bool>{true});
    EXPECT_TRUE(run_on(r.rt, r.rules.audit_firewall_rules()).empty());
}

TEST(FirewallRules, TheStartupOfferIsMadeOnceAndAnAcceptedRepairIsVerified) {
    Rig r;
    run_on(r.rt, r.rules.offer_firewall_repair_at_startup());
    // The ports are still closed or only just being opened at this point; it is the earlier offer
    // that must keep this call silent.
    run_on(r.rt, r.rules.offer_firewall_repair_at_startup());
    EXPECT_EQ(r.prompt.asked, 1);
    EXPECT_TRUE(r.prompt.message.starts_with("Your network player accepted playback"));
    // Accepting returns before the repair is finished. The completion event marks its end, so the
    // firewall's record is read only after this wait.
    ASSERT_TRUE(velmora::test::eventually([&] {
        std::lock_guard lk(r.page.m);
        return !r.page.events.empty();
    }));
    EXPECT_EQ(r.fw.opens, std::vector<bool>{false});  // through the authorisation prompt
    std::lock_guard lk(r.page.m);
    // rule_present is true because the fake opened the ports. The self probe is a separate result
    // and fails here, where the proxy port is given as 0, without stopping the event.
    EXPECT_EQ(r.page.events[0], R"(proxy_repair_completed {"rule_present":true,"self_probe":"fail"})");
}

TEST(FirewallRules, TheOfferHandsOnePromptStepOwningTheRecordToTheMainThread) {
    Rig r;
    r.prompt.hold = true;
    r.prompt.accept = false;
    core::Json record{{"repair_available", true}, {"guidance", "Your Bedroom player cannot reach Velmora."}};
    r.rules.offer_firewall_repair(record);
    // A record without an available repair must not even queue a step, which is why one held step
    // is expected after two offers.
    r.rules.offer_firewall_repair({{"repair_available", false}});
    ASSERT_EQ(r.prompt.held.size(), 1u);
    EXPECT_EQ(r.prompt.asked, 0);  // nothing shown before the main thread runs the step
    // Changing the caller's record after the offer must not reach the queued step. A step that
    // kept a reference would show this text, or read a record that no longer exists.
    record["guidance"] = "changed after the hand-over";
    r.prompt.held[0]();
    EXPECT_EQ(r.prompt.asked, 1);
    EXPECT_EQ(r.prompt.message, "Your Bedroom player cannot reach Velmora.");
    // Called directly, the prompt appears although steps are still being held. Guidance that is
    // not a string, here the number 7, is replaced by the default text.
    r.rules.show_firewall_repair_prompt({{"repair_available", true}, {"guidance", 7}});
    EXPECT_EQ(r.prompt.message,
              "The firewall is blocking network players from reaching Velmora's audio proxy.");
}

TEST(FirewallRules, OffersNeedTheBooleanTrueAndADeclineStartsNothing) {
    Rig r;
    // The string "true" is not the boolean true, so this record counts as no offer.
    r.rules.offer_firewall_repair({{"repair_available", "true"}, {"guidance", "x"}});
    EXPECT_EQ(r.prompt.asked, 0);
    r.prompt.accept = false;
    r.rules.offer_firewall_repair({{"repair_available", true}});
    EXPECT_EQ(r.prompt.asked, 1);
    EXPECT_TRUE(r.fw.opens.empty());
    // A declined authorisation after an update falls back to the offer.
    r.fw.grant = false;
    r.prompt.accept = false;
    // The check first tries to open the ports, which the fake now refuses, and then asks the user.
    // That takes the count of questions from 1 to 2.
    run_on(r.rt, r.rules.check_firewall_after_install());
    EXPECT_EQ(r.prompt.asked, 2);
    EXPECT_EQ(run_on(r.rt, r.rules.repair_firewall_access()).error().text(),
              "Could not run the firewall repair: firewall-cmd --add-port=8888-8900/tcp failed (status=126)");
}

// The rule opens ports, not a program: a repair needs no service executable.
TEST(FirewallRules, TheRepairOpensThePortsWithNoServiceExecutableAround) {
    velmora::test::TempEnv env;
    core::Runtime rt{"firewall-test", 1, 1};
    ServiceWatch watch;
    ServiceControl control{rt, watch, {.program_exe = env.root() / "velmora"}};
    FakeFirewall fw;
    FirewallRules rules{rt, fw, control, {.elevated = [] { return false; }}};
    // Confirms the precondition: without it the repair below could succeed for the wrong reason.
    ASSERT_FALSE(control.find_service_binary());
    EXPECT_TRUE(run_on(rt, rules.repair_firewall_access()));
    EXPECT_EQ(fw.opens, std::vector<bool>{false});
    // The program rule does need it, and says so in Linux words.
    auto applied = run_on(rt, rules.apply_firewall_rules());
    EXPECT_EQ(applied ? "" : applied.error().text(), "velmora-service not found");
}

TEST(IntegrationFirewalldBackend, QueriesAndOpensThroughFirewallCmdWithArgumentVectors) {
    velmora::test::TempEnv env;
    core::Runtime rt{"firewall-test", 1, 1};
    const fs::path bin = env.root() / "bin";
    const fs::path calls = env.root() / "calls.txt";
    fs::create_directories(bin);
    // firewall-cmd records its arguments one per line; a query answers 1 (not open).
    auto script = [&](const char* name, const std::string& body) {
        std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    // A line with two dashes closes each recorded call, so the text shows where one argument list
    // ends and the next begins. The exit code 1 for a query is what the backend must turn into
    // "not open".
    script("firewall-cmd", "for a in \"$@\"; do echo \"$a\" >> '" + calls.string() + "'; done; echo -- >> '" +
                               calls.string() + "'; case \"$1\" in --query-port=*) exit 1;; esac; exit 0");
    // Writes its own name and then runs the command it was given, so a recorded "pkexec" line is
    // followed by the arguments of the firewall-cmd call it wrapped.
    script("pkexec", "echo pkexec >> '" + calls.string() + "'; exec \"$@\"");
    // Copied into a string because the pointer from getenv may become invalid once setenv replaces
    // the variable. The value is put back after the calls, since PATH is shared by the whole
    // process.
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    platform::FirewalldBackend fw([] { return true; });
    EXPECT_EQ(run_on(rt, fw.port_open("8888-8900/tcp")), std::optional<bool>(false));
    // The semicolon and spaces would split this text into two commands in a shell. It must arrive
    // as part of one argument, which the recorded lines below confirm.
    EXPECT_TRUE(run_on(rt, fw.open_port("8888-8900/tcp; rm -rf /", false)));
    setenv("PATH", old_path.c_str(), 1);
    std::ifstream in(calls);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The query runs without pkexec. Opening takes two authorised calls, first the permanent
    // configuration and then the running one.
    EXPECT_EQ(text,
              "--query-port=8888-8900/tcp\n--\n"
              "pkexec\n--permanent\n--add-port=8888-8900/tcp; rm -rf /\n--\n"
              "pkexec\n--add-port=8888-8900/tcp; rm -rf /\n--\n");
}

}  // namespace
}  // namespace velmora::daemon
