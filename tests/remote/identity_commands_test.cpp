// The identity and environment commands through the page's dispatcher.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "app/identity_commands.hpp"
#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "commands/registry.hpp"
#include "core/machine_id.hpp"
#include "core/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "support/temp_env.hpp"

namespace velmora::remote {
namespace {
namespace fs = std::filesystem;

class QuietPage : public commands::AppHandle {
  public:
    void emit(std::string_view, const core::Json&) override {}
    void emit_to(std::string_view, std::string_view, const core::Json&) override {}
};

struct Harness {
    explicit Harness(fs::path routes) { app::bind_identity_commands(bindings, std::move(routes)); }
    commands::Answer call(std::string name) {
        std::promise<commands::Answer> done;
        auto fut = done.get_future();
        commands::CommandInvocation inv;
        inv.name = std::move(name);
        inv.payload = core::Json::object();
        inv.answer = commands::AnswerChannel([&done](commands::Answer a) { done.set_value(std::move(a)); });
        dispatcher.dispatch(page, std::move(inv));
        return fut.get();
    }
    core::Runtime runtime{"identity-test", 1, 1};
    QuietPage page;
    commands::CommandBindings bindings;
    shell::Dispatcher dispatcher{runtime, bindings};
};

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(IdentityCommands, NetworkIdFromTheDefaultRoute) {
    velmora::test::TempEnv env;
    const fs::path routes = env.root() / "route";
    struct Case {
        std::string table;
        std::string answer;
    };
    const Case cases[] = {
        // 192.168.1.1 on the lower-metric default route.
        {std::string(kHeader) + "wlan0\t00000000\t0202A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" +
             "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         R"({"gateway_ip":"192.168.1.1","network_id":"c5eb5a4cc76a5cdb","ssid":null})"},
        // A default route without a gateway (point-to-point link).
        {std::string(kHeader) + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
         R"({"gateway_ip":"unknown","network_id":"b23a6a8439c0dde5","ssid":null})"},
        {std::string(kHeader) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "\"Failed to detect network interface: Default interface not found\""},
    };
    for (const auto& c : cases) {
        std::ofstream(routes, std::ios::trunc) << c.table;
        Harness h(routes);
        EXPECT_EQ(h.call("get_network_id").text(), c.answer);
    }
}

TEST(IdentityCommands, MachineConnectorAndEnvironment) {
    velmora::test::TempEnv env;
    Harness h(env.root() / "none");
    EXPECT_EQ(h.call("get_machine_id").value, core::get_or_create_machine_id());

    ::unsetenv("VELMORA_ENV");
    EXPECT_EQ(h.call("get_environment").text(), "\"production\"");
    ::setenv("VELMORA_ENV", "", 1);
    EXPECT_EQ(h.call("get_environment").text(), "\"\"");
    ::setenv("VELMORA_ENV", "staging", 1);
    EXPECT_EQ(h.call("get_environment").text(), "\"staging\"");

    auto info = h.call("get_connector_info");
    ASSERT_TRUE(info.ok);
    utsname u{};
    ::uname(&u);
    std::vector<std::string> keys;
    for (auto it = info.value.begin(); it != info.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"arch", "build_timestamp", "environment", "platform", "version"}));
    EXPECT_EQ(info.value["arch"], u.machine);
    EXPECT_EQ(info.value["platform"], "linux");
    EXPECT_EQ(info.value["environment"], "staging");
    EXPECT_EQ(info.value["version"], "11.0.280");
    const std::string ts = info.value["build_timestamp"];
    EXPECT_EQ(ts.size(), 10u);
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos);
    ::unsetenv("VELMORA_ENV");
}

}  // namespace
}  // namespace velmora::remote
