#include "shell/dispatcher.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/app_handle.hpp"
#include "commands/registry.hpp"
#include "commands/wrapper.hpp"
#include "shell/ipc_transport.hpp"

namespace velmora::shell {

namespace {

void ensure_shell_commands() {
    static std::once_flag once;
    std::call_once(once, [] { bind_ipc_transport_commands(); });
}

// Finds the first member given twice in `text` and the top-level member it
// lies under (itself when it is a top-level member). Only called once the
// reader has refused the text for a duplicate.
std::string duplicate_top_key(std::string_view text) {
    std::vector<std::set<std::string>> objects;  // keys seen in each open object
    std::vector<bool> is_object;                 // stack of open containers
    std::string top_key, found;
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (ev) {
            case E::object_start:
                objects.emplace_back();
                is_object.push_back(true);
                break;
            case E::array_start:
                is_object.push_back(false);
                break;
            case E::object_end:
                if (!objects.empty()) objects.pop_back();
                if (!is_object.empty()) is_object.pop_back();
                break;
            case E::array_end:
                if (!is_object.empty()) is_object.pop_back();
                break;
            case E::key: {
                const auto& k = parsed.get_ref<const std::string&>();
                if (depth == 1) top_key = k;
                if (found.empty() && !objects.empty() && !objects.back().insert(k).second)
                    found = depth == 1 ? k : top_key;
                break;
            }
            case E::value:
                break;
        }
        return true;
    };
    auto ignored = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
    (void)ignored;
    return found;
}

}  // namespace

void dispatch(core::Runtime& runtime, commands::AppHandle& app, commands::CommandInvocation inv) {
    ensure_shell_commands();
    if (!commands::dispatch_invocation(runtime, app, inv)) {
        inv.answer.answer(commands::Answer::error(commands::not_found_text(inv.name)));
    }
}

void dispatch_text(core::Runtime& runtime, commands::AppHandle& app, commands::CommandInvocation inv,
                   std::string_view payload_text) {
    ensure_shell_commands();
    const commands::CommandSpec* spec = commands::find_command(inv.name);
    if (!spec || !commands::is_bound(spec->name)) {
        inv.answer.answer(commands::Answer::error(commands::not_found_text(inv.name)));
        return;
    }
    auto parsed = core::parse_json(payload_text);
    if (!parsed) {
        const std::string& msg = parsed.error().text();
        if (msg.starts_with("duplicate field `")) {
            // An ambiguous payload is refused rather than guessed at.
            std::string key = duplicate_top_key(payload_text);
            inv.answer.answer(commands::Answer::error(
                fmt::format("invalid args `{}` for command `{}`: {}", key, spec->name, msg)));
        } else {
            inv.answer.answer(commands::Answer::error(msg));
        }
        return;
    }
    inv.payload = std::move(*parsed);
    dispatch(runtime, app, std::move(inv));
}

}  // namespace velmora::shell
