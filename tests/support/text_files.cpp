#include "support/text_files.hpp"

#include "support/audio_fixtures.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace velmora::test {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Streamed, not iterated: a read that fails (a /proc file of a process
    // that ended meanwhile) gives what was read instead of throwing.
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

std::string run_command(const std::string& cmd, int* exit_code) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        if (exit_code) *exit_code = -1;
        return out;
    }
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    const int status = ::pclose(p);
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string b3sum(const std::filesystem::path& path) {
    const auto r = run_tool({"b3sum", "--no-names", path.string()});
    return r.ok() ? r.out.substr(0, 64) : std::string();
}

}  // namespace velmora::test
