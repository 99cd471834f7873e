#pragma once
// Structured command arguments sent by the page: multi-room renderers, scan
// sources, sources to add, search and list parameters. Each reads from an
// object (keyed form) or an array of its fields in declaration order
// (positional form); the reader's text becomes the detail of the wrapper's
// "invalid args" error. Values only; no behaviour.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/records_common.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::commands {

// One renderer of a multi-room playback; keys snake_case.
struct MultizoneRenderer {
    std::string renderer_id;
    std::optional<std::uint32_t> volume;

    core::OrderedJson to_json() const;
    static core::Result<MultizoneRenderer> from_json(const core::Json& v);
    bool operator==(const MultizoneRenderer&) const = default;
};

// One library source handed to a scan; keys snake_case. The positional form
// may leave out `scan_path`.
struct ScanSource {
    std::string id;
    std::string path;
    std::optional<std::string> scan_path;

    core::OrderedJson to_json() const;
    static core::Result<ScanSource> from_json(const core::Json& v);
    bool operator==(const ScanSource&) const = default;
};

// One library source to add; two-word keys camelCase (`machineId`).
struct LocalLibrarySourceMutation {
    std::optional<std::string> id;
    std::string path;
    std::optional<std::string> label;
    std::optional<std::string> machine_id;

    core::OrderedJson to_json() const;
    static core::Result<LocalLibrarySourceMutation> from_json(const core::Json& v);
    bool operator==(const LocalLibrarySourceMutation&) const = default;
};

struct LocalLibraryAddSourcesInput {
    std::vector<LocalLibrarySourceMutation> sources;

    core::OrderedJson to_json() const;
    static core::Result<LocalLibraryAddSourcesInput> from_json(const core::Json& v);
    bool operator==(const LocalLibraryAddSourcesInput&) const = default;
};

struct LocalLibrarySearchParams {
    std::string query;
    std::optional<std::string> scope;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;

    core::OrderedJson to_json() const;
    static core::Result<LocalLibrarySearchParams> from_json(const core::Json& v);
    bool operator==(const LocalLibrarySearchParams&) const = default;
};

struct LocalLibraryListParams {
    std::optional<std::uint32_t> offset;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> sort;
    std::optional<std::string> filter;
    std::optional<std::string> source_id;  // key `sourceId`

    core::OrderedJson to_json() const;
    static core::Result<LocalLibraryListParams> from_json(const core::Json& v);
    bool operator==(const LocalLibraryListParams&) const = default;
};

}  // namespace velmora::commands

VELMORA_RECORD_DECODE(velmora::commands::MultizoneRenderer)
VELMORA_RECORD_DECODE(velmora::commands::ScanSource)
VELMORA_RECORD_DECODE(velmora::commands::LocalLibrarySourceMutation)
VELMORA_RECORD_DECODE(velmora::commands::LocalLibraryAddSourcesInput)
VELMORA_RECORD_DECODE(velmora::commands::LocalLibrarySearchParams)
VELMORA_RECORD_DECODE(velmora::commands::LocalLibraryListParams)
