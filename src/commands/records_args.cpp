#include "commands/records_args.hpp"

namespace velmora::commands {

core::OrderedJson MultizoneRenderer::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["renderer_id"] = renderer_id;
    core::put_optional(j, "volume", volume);
    return j;
}

core::Result<MultizoneRenderer> MultizoneRenderer::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct MultizoneRenderer", {"renderer_id", "volume"});
    if (!rr) return std::unexpected(rr.error());
    MultizoneRenderer out;
    VELMORA_TRY_ASSIGN(out.renderer_id, rr->required<std::string>("renderer_id"));
    VELMORA_TRY_ASSIGN(out.volume, rr->optional<std::uint32_t>("volume"));
    return out;
}

core::OrderedJson ScanSource::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = id;
    j["path"] = path;
    core::put_optional(j, "scan_path", scan_path);
    return j;
}

core::Result<ScanSource> ScanSource::from_json(const core::Json& v) {
    // The positional form may leave out the trailing `scan_path`.
    auto rr = core::RecordReader::open(v, "struct ScanSource", {"id", "path", "scan_path"}, 2);
    if (!rr) return std::unexpected(rr.error());
    ScanSource out;
    VELMORA_TRY_ASSIGN(out.id, rr->required<std::string>("id"));
    VELMORA_TRY_ASSIGN(out.path, rr->required<std::string>("path"));
    VELMORA_TRY_ASSIGN(out.scan_path, rr->optional<std::string>("scan_path"));
    return out;
}

core::OrderedJson LocalLibrarySourceMutation::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    core::put_optional(j, "id", id);
    j["path"] = path;
    core::put_optional(j, "label", label);
    core::put_optional(j, "machineId", machine_id);
    return j;
}

core::Result<LocalLibrarySourceMutation> LocalLibrarySourceMutation::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct LocalLibrarySourceMutation",
                                       {"id", "path", "label", "machineId"});
    if (!rr) return std::unexpected(rr.error());
    LocalLibrarySourceMutation out;
    VELMORA_TRY_ASSIGN(out.id, rr->optional<std::string>("id"));
    VELMORA_TRY_ASSIGN(out.path, rr->required<std::string>("path"));
    VELMORA_TRY_ASSIGN(out.label, rr->optional<std::string>("label"));
    VELMORA_TRY_ASSIGN(out.machine_id, rr->optional<std::string>("machineId"));
    return out;
}

core::OrderedJson LocalLibraryAddSourcesInput::to_json() const {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& s : sources) list.push_back(s.to_json());
    core::OrderedJson j = core::OrderedJson::object();
    j["sources"] = std::move(list);
    return j;
}

core::Result<LocalLibraryAddSourcesInput> LocalLibraryAddSourcesInput::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct LocalLibraryAddSourcesInput", {"sources"});
    if (!rr) return std::unexpected(rr.error());
    LocalLibraryAddSourcesInput out;
    VELMORA_TRY_ASSIGN(out.sources, rr->required<std::vector<LocalLibrarySourceMutation>>("sources"));
    return out;
}

core::OrderedJson LocalLibrarySearchParams::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["query"] = query;
    core::put_optional(j, "scope", scope);
    core::put_optional(j, "limit", limit);
    core::put_optional(j, "offset", offset);
    return j;
}

core::Result<LocalLibrarySearchParams> LocalLibrarySearchParams::from_json(const core::Json& v) {
    auto rr =
        core::RecordReader::open(v, "struct LocalLibrarySearchParams", {"query", "scope", "limit", "offset"});
    if (!rr) return std::unexpected(rr.error());
    LocalLibrarySearchParams out;
    VELMORA_TRY_ASSIGN(out.query, rr->required<std::string>("query"));
    VELMORA_TRY_ASSIGN(out.scope, rr->optional<std::string>("scope"));
    VELMORA_TRY_ASSIGN(out.limit, rr->optional<std::uint32_t>("limit"));
    VELMORA_TRY_ASSIGN(out.offset, rr->optional<std::uint32_t>("offset"));
    return out;
}

core::OrderedJson LocalLibraryListParams::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    core::put_optional(j, "offset", offset);
    core::put_optional(j, "limit", limit);
    core::put_optional(j, "sort", sort);
    core::put_optional(j, "filter", filter);
    core::put_optional(j, "sourceId", source_id);
    return j;
}

core::Result<LocalLibraryListParams> LocalLibraryListParams::from_json(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct LocalLibraryListParams",
                                       {"offset", "limit", "sort", "filter", "sourceId"});
    if (!rr) return std::unexpected(rr.error());
    LocalLibraryListParams out;
    VELMORA_TRY_ASSIGN(out.offset, rr->optional<std::uint32_t>("offset"));
    VELMORA_TRY_ASSIGN(out.limit, rr->optional<std::uint32_t>("limit"));
    VELMORA_TRY_ASSIGN(out.sort, rr->optional<std::string>("sort"));
    VELMORA_TRY_ASSIGN(out.filter, rr->optional<std::string>("filter"));
    VELMORA_TRY_ASSIGN(out.source_id, rr->optional<std::string>("sourceId"));
    return out;
}

}  // namespace velmora::commands
