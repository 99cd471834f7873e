#pragma once
// Where the tunnel client program is found when none is configured, in
// order: the extracted copy in the tunnel data folder (used when anything
// is there); one beside the running program (copied to the first place,
// then used from there); the first on the system PATH whose `--version`
// run succeeds (the full path the lookup found is what runs, not the bare
// name). Whatever is found is then judged like a configured client
// (open_tunnel_client). Blocking (a file copy, a short child run); any thread.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace velmora::remote {

inline constexpr const char* kTunnelClientName = "cloudflared";
inline constexpr const char* kTunnelClientNotFoundText = "cloudflared binary not found — tunnel disabled";

struct TunnelClientSearch {
    std::filesystem::path data_dir;     // holds the extracted copy; empty: none
    std::filesystem::path program_dir;  // the running program's folder; empty: unknown
    std::string search_path;            // a PATH value
};

// The absolute path of the program to run, or kTunnelClientNotFoundText
// (or the refusal of what was found); logs each step.
core::Result<std::string> resolve_tunnel_client(const TunnelClientSearch& search,
                                                std::chrono::milliseconds version_wait);

}  // namespace velmora::remote
