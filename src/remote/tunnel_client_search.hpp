#pragma once
// Where the tunnel client program is found when none is configured, in
// order: the extracted copy in the tunnel data folder (used when anything
// is there); one beside the program (in the first of `program_dirs` that
// holds one; copied to the first place, then used from there); the first on
// the system PATH that passes the checks and whose `--version` run succeeds
// in time (the full path the lookup found is what runs, not the bare name;
// a refused or silent one is logged and the next entry tried). Whatever is
// found is then judged like a configured client (open_tunnel_client).
// Blocking (a file copy, short child runs); any thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmora::remote {

inline constexpr const char* kTunnelClientName = "cloudflared";
inline constexpr const char* kTunnelClientNotFoundText = "cloudflared binary not found — tunnel disabled";

struct TunnelClientSearch {
    std::filesystem::path data_dir;  // holds the extracted copy; empty: none
    // The folders of the programs a client is looked for beside: the running
    // program's, and for the service those of the program it was staged from.
    std::vector<std::filesystem::path> program_dirs;
    std::string search_path;  // a PATH value
};

// The absolute path of the program to run, or kTunnelClientNotFoundText;
// logs each step. A
// search whose `abandoned` answers true ends a --version run at once and
// finds nothing.
core::Result<std::string> resolve_tunnel_client(const TunnelClientSearch& search,
                                                std::chrono::milliseconds version_wait,
                                                const std::function<bool()>& abandoned = {});

}  // namespace velmora::remote
