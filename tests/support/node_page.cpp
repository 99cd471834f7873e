/*
 * Writes the script to a temporary file, runs node on it through a shell and cuts the result out
 * of the combined output.
 */
#include "support/node_page.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/temp_env.hpp"

namespace velmora::test {

std::string run_node_script(std::string_view source) {
    TempEnv env;
    const auto file = env.root() / "page.js";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // node reads it.
    std::ofstream(file, std::ios::binary) << source;
    std::string out;
    // stderr is merged in so that a script's error shows in the failure messages below.
    FILE* f = ::popen(("node '" + file.string() + "' 2>&1").c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "node could not be started";
        return out;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(f), 0) << out;
    // The page's own console lines come first; the result is the last line.
    const auto at = out.rfind(kNodeResultMark);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no result line in:\n" << out;
        return out;
    }
    auto result = out.substr(at + kNodeResultMark.size());
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
}

}  // namespace velmora::test
