#pragma once
// Small state files shared by both programs, in the support directory:
// "auth.json" (AuthCredentials), "instance_handoff.json" (HandoffRecord),
// "update_integrity_state.json" (MismatchPersistState) and
// "local-core/sources.json" (ActiveSourceState). Only the forms live here;
// who writes each file and when belongs to its owner.
//
// from_text errors end with " at line <l> column <c>" like the parser's: a
// bad value at its last character (the first bad one in the text's order),
// a missing member or short array at the closing bracket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/records_common.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::commands {

struct AuthCredentials {
    std::string refresh_token;
    std::string user_id;
    std::string email;

    core::OrderedJson to_json() const;
    std::string to_text() const;  // indented
    static core::Result<AuthCredentials> from_json(const core::Json& v);
    static core::Result<AuthCredentials> from_text(std::string_view text);
    bool operator==(const AuthCredentials&) const = default;
};

struct HandoffRecord {
    std::string phase;  // "drain", "handoff" or "respawn"
    std::uint64_t started_ms = 0;
    std::uint32_t initiator_pid = 0;
    std::string reason;  // "update"

    core::OrderedJson to_json() const;
    std::string to_text() const;  // compact
    static core::Result<HandoffRecord> from_json(const core::Json& v);
    static core::Result<HandoffRecord> from_text(std::string_view text);
    bool operator==(const HandoffRecord&) const = default;
};

struct MismatchPersistState {
    std::optional<std::int64_t> mismatch_first_seen_ms;  // written as null when none
    std::uint32_t restarts_since_mismatch = 0;
    std::uint64_t last_observed_boot_epoch_ms = 0;

    core::OrderedJson to_json() const;
    std::string to_text() const;  // indented
    static core::Result<MismatchPersistState> from_json(const core::Json& v);
    static core::Result<MismatchPersistState> from_text(std::string_view text);
    bool operator==(const MismatchPersistState&) const = default;
};

struct ActiveSourceState {
    std::vector<std::string> active_paths;

    core::OrderedJson to_json() const;
    std::string to_text() const;  // indented
    static core::Result<ActiveSourceState> from_json(const core::Json& v);
    static core::Result<ActiveSourceState> from_text(std::string_view text);
    bool operator==(const ActiveSourceState&) const = default;
};

}  // namespace velmora::commands
