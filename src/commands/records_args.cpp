#include "commands/records_args.hpp"

namespace velmora::commands {

namespace {
template <class T>
core::Result<T> finished(const FieldDecoder& d, T out) {
    if (auto ok = d.finish(); !ok) return std::unexpected(ok.error());
    return out;
}
}  // namespace

core::OrderedJson MultizoneRenderer::to_json() const {
    core::OrderedJson j = core::OrderedJson::object();
    j["renderer_id"] = renderer_id;
    core::put_optional(j, "volume", volume);
    return j;
}

core::Result<MultizoneRenderer> MultizoneRenderer::from_json(const core::Json& v) {
    auto d = FieldDecoder::open(v, "struct MultizoneRenderer", 2);
    if (!d) return std::unexpected(d.error());
    MultizoneRenderer out;
    d->required("renderer_id", out.renderer_id);
    d->optional("volume", out.volume);
    return finished(*d, std::move(out));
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
    auto d = FieldDecoder::open(v, "struct ScanSource", 3, 2);
    if (!d) return std::unexpected(d.error());
    ScanSource out;
    d->required("id", out.id);
    d->required("path", out.path);
    d->optional("scan_path", out.scan_path);
    return finished(*d, std::move(out));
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
    auto d = FieldDecoder::open(v, "struct LocalLibrarySourceMutation", 4);
    if (!d) return std::unexpected(d.error());
    LocalLibrarySourceMutation out;
    d->optional("id", out.id);
    d->required("path", out.path);
    d->optional("label", out.label);
    d->optional("machineId", out.machine_id);
    return finished(*d, std::move(out));
}

core::OrderedJson LocalLibraryAddSourcesInput::to_json() const {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& s : sources) list.push_back(s.to_json());
    core::OrderedJson j = core::OrderedJson::object();
    j["sources"] = std::move(list);
    return j;
}

core::Result<LocalLibraryAddSourcesInput> LocalLibraryAddSourcesInput::from_json(const core::Json& v) {
    auto d = FieldDecoder::open(v, "struct LocalLibraryAddSourcesInput", 1);
    if (!d) return std::unexpected(d.error());
    LocalLibraryAddSourcesInput out;
    d->required("sources", out.sources);
    return finished(*d, std::move(out));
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
    auto d = FieldDecoder::open(v, "struct LocalLibrarySearchParams", 4);
    if (!d) return std::unexpected(d.error());
    LocalLibrarySearchParams out;
    d->required("query", out.query);
    d->optional("scope", out.scope);
    d->optional("limit", out.limit);
    d->optional("offset", out.offset);
    return finished(*d, std::move(out));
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
    auto d = FieldDecoder::open(v, "struct LocalLibraryListParams", 5);
    if (!d) return std::unexpected(d.error());
    LocalLibraryListParams out;
    d->optional("offset", out.offset);
    d->optional("limit", out.limit);
    d->optional("sort", out.sort);
    d->optional("filter", out.filter);
    d->optional("sourceId", out.source_id);
    return finished(*d, std::move(out));
}

}  // namespace velmora::commands
