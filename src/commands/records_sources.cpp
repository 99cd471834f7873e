#include "commands/records_sources.hpp"

namespace velmora::commands {

core::OrderedJson LibrarySource::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = id;
    j["path"] = path;
    j["label"] = label;
    j["status"] = status;
    core::put_optional(j, "smb_server", smb_server);
    core::put_optional(j, "smb_share", smb_share);
    core::put_optional(j, "last_walk_at", last_walk_at);
    core::put_optional(j, "last_walk_outcome", last_walk_outcome);
    core::put_optional(j, "last_walk_folder_mtime", last_walk_folder_mtime);
    return j;
}

core::Result<LibrarySource> LibrarySource::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct LibrarySource",
                                       {"id", "path", "label", "status", "smb_server", "smb_share",
                                        "last_walk_at", "last_walk_outcome", "last_walk_folder_mtime"},
                                       3);
    if (!rr) return std::unexpected(rr.error());
    LibrarySource out;
    VELMORA_TRY_ASSIGN(out.id, rr->required<std::string>("id"));
    VELMORA_TRY_ASSIGN(out.path, rr->required<std::string>("path"));
    VELMORA_TRY_ASSIGN(out.label, rr->required<std::string>("label"));
    // A missing status reads as "online"; a null one is a wrong type.
    if (const core::Json* m = rr->find("status")) {
        auto status = core::decode_string(*m);
        if (!status) return std::unexpected(core::RecordReader::member_error("status", status.error()));
        out.status = std::move(*status);
    }
    VELMORA_TRY_ASSIGN(out.smb_server, rr->optional<std::string>("smb_server"));
    VELMORA_TRY_ASSIGN(out.smb_share, rr->optional<std::string>("smb_share"));
    VELMORA_TRY_ASSIGN(out.last_walk_at, rr->optional<std::string>("last_walk_at"));
    VELMORA_TRY_ASSIGN(out.last_walk_outcome, rr->optional<std::string>("last_walk_outcome"));
    VELMORA_TRY_ASSIGN(out.last_walk_folder_mtime, rr->optional<std::int64_t>("last_walk_folder_mtime"));
    return out;
}

core::OrderedJson LibrarySources::to_json() const {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& s : sources) list.push_back(s.to_json());
    core::OrderedJson j = core::OrderedJson::object();
    j["sources"] = std::move(list);
    return j;
}
std::string LibrarySources::to_text() const {
    return core::dump_pretty(to_json());
}
core::Result<LibrarySources> LibrarySources::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct LibrarySources", {"sources"});
    if (!rr) return std::unexpected(rr.error());
    LibrarySources out;
    VELMORA_TRY_ASSIGN(out.sources, rr->required<std::vector<LibrarySource>>("sources"));
    return out;
}
core::Result<LibrarySources> LibrarySources::from_text(std::string_view text) {
    return record_from_text<LibrarySources>(text);
}

std::string_view WipeScope::tag() const noexcept {
    switch (kind.index()) {
        case 0:
            return "full_wipe";
        case 1:
            return "remove_all";
        default:
            return "remove_source";
    }
}

core::OrderedJson WipeScope::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["scope"] = tag();
    if (auto* rs = std::get_if<RemoveSource>(&kind)) j["source_id"] = rs->source_id;
    return j;
}

core::Result<WipeScope> WipeScope::from_json(const core::Json& v) {
    // The tag is read first; members the variant does not use are ignored.
    auto rr = core::RecordReader::open(v, "internally tagged enum WipeScope", {"scope", "source_id"}, 1);
    if (!rr) return std::unexpected(rr.error());
    std::string tag;
    VELMORA_TRY_ASSIGN(tag, rr->required<std::string>("scope"));
    if (tag == "full_wipe") return WipeScope{FullWipe{}};
    if (tag == "remove_all") return WipeScope{RemoveAll{}};
    if (tag == "remove_source") {
        RemoveSource rs;
        VELMORA_TRY_ASSIGN(rs.source_id, rr->required<std::string>("source_id"));
        return WipeScope{std::move(rs)};
    }
    return core::fail("unknown variant `" + tag +
                      "`, expected one of `full_wipe`, `remove_all`, `remove_source`");
}

core::OrderedJson WipePendingMarker::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["scope"] = scope.to_json();
    j["requestedAtUnixMs"] = requested_at_unix_ms;
    j["requestId"] = request_id;
    core::put_optional(j, "claimedPid", claimed_pid);
    core::put_optional(j, "claimedAtUnixMs", claimed_at_unix_ms);
    return j;
}
std::string WipePendingMarker::to_text() const {
    return core::dump_pretty(to_json());
}
core::Result<WipePendingMarker> WipePendingMarker::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(
        v, "struct WipePendingMarker",
        {"scope", "requestedAtUnixMs", "requestId", "claimedPid", "claimedAtUnixMs"}, 3);
    if (!rr) return std::unexpected(rr.error());
    WipePendingMarker out;
    const core::Json* scope = rr->find("scope");
    if (!scope) return std::unexpected(rr->missing("scope"));
    // A bare tag text is not a scope: the scope is always an object.
    if (!scope->is_object())
        return core::fail("invalid type: " + core::describe_json(*scope) +
                          ", expected a map for member `scope`");
    auto parsed_scope = WipeScope::from_json(*scope);
    if (!parsed_scope)
        return std::unexpected(core::RecordReader::member_error("scope", parsed_scope.error()));
    out.scope = std::move(*parsed_scope);
    VELMORA_TRY_ASSIGN(out.requested_at_unix_ms, rr->required<std::int64_t>("requestedAtUnixMs"));
    VELMORA_TRY_ASSIGN(out.request_id, rr->required<std::string>("requestId"));
    VELMORA_TRY_ASSIGN(out.claimed_pid, rr->optional<std::uint32_t>("claimedPid"));
    VELMORA_TRY_ASSIGN(out.claimed_at_unix_ms, rr->optional<std::int64_t>("claimedAtUnixMs"));
    return out;
}
core::Result<WipePendingMarker> WipePendingMarker::from_text(std::string_view text) {
    return record_from_text<WipePendingMarker>(text);
}

}  // namespace velmora::commands
