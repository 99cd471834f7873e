#pragma once
// The text the page shows when no playback strategy worked for a network
// renderer: picked from the last attempt's error code, what every attempt ended
// with, and which firewall this machine runs. Pure; never fails.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::playback {

// The host firewall as a text can name it.
struct LocalFirewall {
    std::string name;          // "firewalld", "ufw", "nftables"; empty: none found
    std::string program_path;  // this program's executable; empty: unknown
};

struct FailureFacts {
    // Every attempt of every strategy ran out of time: the renderer never answered.
    bool every_attempt_timed_out = false;
    // Asked only when the firewall text is chosen; empty: no firewall known.
    std::function<LocalFirewall()> local_firewall;
};

// Whether an attempt ran out of time waiting for the renderer: the HTTP
// client's time-outs or the attempt's own window, by code.
bool is_timeout_error(const core::Error& error);

// Chosen by the last error's code: the step that failed, its cause and what
// the renderer's answer reported (see upnp/failure_code.hpp), never its text.
std::string build_playback_failure_message(const renderers::Renderer& r, const core::Error& last_error,
                                           std::size_t strategies_started, const FailureFacts& facts = {});

// The firewall text: what to open and where, for the firewall named.
std::string local_firewall_text(std::string_view renderer_name, const LocalFirewall& firewall);
// The same refusal on a computer where no firewall runs: names none.
std::string no_firewall_text(std::string_view renderer_name);

}  // namespace velmora::playback
