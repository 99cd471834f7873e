#pragma once
// Library state files in the support directory: the library sources list
// ("library_sources.json"), the catalog wipe markers ("local-core/wipe-
// pending.json", "wipe-in-progress.json", "wipe-done.json") and the catalog
// boot snapshot ("catalog_boot_snapshot.json"). Both programs read and write
// them; the loaders and writers that decide when belong to their owners.
// to_text() is the file form: two-space indentation, no final line break.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/records_common.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "library/read/boot_snapshot_record.hpp"

namespace velmora::commands {

struct LibrarySource {
    std::string id;
    std::string path;
    std::string label;
    std::string status = "online";  // a reader that finds it missing takes "online"
    std::optional<std::string> smb_server;
    std::optional<std::string> smb_share;
    std::optional<std::string> last_walk_at;       // RFC 3339 UTC, whole seconds, "Z"
    std::optional<std::string> last_walk_outcome;  // "stalled", "empty" or "indexed"
    std::optional<std::int64_t> last_walk_folder_mtime;

    core::OrderedJson to_json() const;
    static core::Result<LibrarySource> from_json(const core::Json& v);
    bool operator==(const LibrarySource&) const = default;
};

struct LibrarySources {
    std::vector<LibrarySource> sources;

    core::OrderedJson to_json() const;
    std::string to_text() const;
    static core::Result<LibrarySources> from_json(const core::Json& v);
    static core::Result<LibrarySources> from_text(std::string_view text);
    bool operator==(const LibrarySources&) const = default;
};

// What a wipe marker asks for; written as an object tagged by `scope`.
struct WipeScope {
    struct FullWipe {
        bool operator==(const FullWipe&) const = default;
    };
    struct RemoveAll {
        bool operator==(const RemoveAll&) const = default;
    };
    struct RemoveSource {
        std::string source_id;
        bool operator==(const RemoveSource&) const = default;
    };
    std::variant<FullWipe, RemoveAll, RemoveSource> kind;

    // "full_wipe", "remove_all" or "remove_source".
    std::string_view tag() const noexcept;
    core::OrderedJson to_json() const;
    static core::Result<WipeScope> from_json(const core::Json& v);
    bool operator==(const WipeScope&) const = default;
};

struct WipePendingMarker {
    WipeScope scope;
    std::int64_t requested_at_unix_ms = 0;           // `requestedAtUnixMs`
    std::string request_id;                          // `requestId`, a v4 UUID
    std::optional<std::uint32_t> claimed_pid;        // `claimedPid`
    std::optional<std::int64_t> claimed_at_unix_ms;  // `claimedAtUnixMs`

    core::OrderedJson to_json() const;
    std::string to_text() const;
    static core::Result<WipePendingMarker> from_json(const core::Json& v);
    static core::Result<WipePendingMarker> from_text(std::string_view text);
    bool operator==(const WipePendingMarker&) const = default;
};

// The boot snapshot file's records are the library's.
using library::CatalogBootSnapshot;
using library::kPlaceholderThumbHash;
using library::SnapshotAlbumTile;

}  // namespace velmora::commands

VELMORA_RECORD_DECODE(velmora::commands::LibrarySource)
VELMORA_RECORD_DECODE(velmora::commands::WipeScope)
