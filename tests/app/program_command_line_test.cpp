// Both programs' command lines, answered before anything starts: the
// version, the usage, a refused option, and a desktop program started
// without a display, which says so instead of panicking.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/version.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velmora::app {
namespace {

const std::string kDesktop = std::string(VELMORA_PROGRAM_DIR) + "/velmora";
const std::string kService = VELMORA_SERVICE_BIN;
const std::string kVersion(core::kVelmoraVersion);

struct Row {
    std::vector<std::string> argv;
    int exit_code;
    std::string out;       // exactly, or "~text" for a part of it
    std::string err_part;  // empty: nothing on the standard error
};

// A row prints as its command line.
void PrintTo(const Row& row, std::ostream* os) {
    for (const auto& a : row.argv) *os << (&a == &row.argv.front() ? "" : " ") << a;
}

class ProgramCommandLine : public ::testing::TestWithParam<Row> {};

TEST_P(ProgramCommandLine, IsAnsweredBeforeTheProgramStarts) {
    velmora::test::TempEnv env;
    const Row& row = GetParam();
    // A program that did start would run until this bound ends it.
    std::vector<std::string> argv{"timeout", "60"};
    argv.insert(argv.end(), row.argv.begin(), row.argv.end());
    const auto r = velmora::test::run_tool(argv);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.out << r.err;
    if (row.out.starts_with("~"))
        EXPECT_NE(r.out.find(row.out.substr(1)), std::string::npos) << r.out;
    else
        EXPECT_EQ(r.out, row.out);
    if (row.err_part.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(row.err_part), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    // Nothing of the program ran: no log was started.
    EXPECT_FALSE(std::filesystem::exists(env.root() / "data" / "Velmora" / "logs"));
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, ProgramCommandLine,
    ::testing::Values(
        Row{{kService, "--version"}, 0, "velmora-service " + kVersion + "\n", ""},
        Row{{kService, "--help"}, 0, "~Usage: velmora-service", ""},
        Row{{kService, "-V"}, 0, "velmora-service " + kVersion + "\n", ""},
        Row{{kService, "--frobnicate"}, 2, "", "velmora-service: unknown option '--frobnicate'"},
        Row{{kService, "--VERSION"}, 2, "", "velmora-service: unknown option '--VERSION'"},
        Row{{kDesktop, "--version"}, 0, "velmora " + kVersion + "\n", ""},
        Row{{kDesktop, "-h"}, 0, "~Usage: velmora", ""},
        Row{{kDesktop, "--frobnicate=1"}, 2, "", "velmora: unknown option '--frobnicate=1'"}),
    // "velmora_service_version": the program and its arguments, in letters, digits and '_'.
    [](const ::testing::TestParamInfo<Row>& info) {
        std::string name = std::filesystem::path(info.param.argv.front()).filename().string();
        for (std::size_t i = 1; i < info.param.argv.size(); ++i) name += "_" + info.param.argv[i];
        std::string out;
        for (char c : name) {
            const bool word = std::isalnum(static_cast<unsigned char>(c));
            if (word)
                out += c;
            else if (!out.empty() && out.back() != '_')
                out += '_';
        }
        return out;
    });

TEST(DesktopProgramWithoutDisplay, ExitsWithAMessageInsteadOfAPanic) {
    velmora::test::TempEnv env;
    const auto r = velmora::test::run_tool({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", kDesktop});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("velmora: cannot open display"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora::app
