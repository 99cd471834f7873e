#pragma once
// The program's fast local-art pass over the albums of some folders: local
// covers (embedded or sidecar) attached in batches of 32 albums, each batch
// under the catalog writer, refused during a catalog reset or a scan. The
// scan's materialization sweep starts it as a task of the runtime that
// first waits for that scan to end.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/artwork/local_pass.hpp"
#include "library/scan_passes.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::library {

class LocalCore;
class ScanState;
class CatalogWriter;
class CatalogEvents;

struct LocalArtPassTimings {
    // The task's look at whether the scan that started it has ended.
    std::chrono::milliseconds scan_end_poll{250};
    // The rest at the end of each batch, writer still held.
    std::chrono::milliseconds batch_rest{2};
};

class LocalArtPass final : public LocalArtPassStarter {
  public:
    LocalArtPass(core::Runtime& runtime, LocalCore& core, ScanState& scan, CatalogWriter& writer,
                 CatalogEvents& events, LocalArtPassTimings t = {})
        : runtime_(runtime), core_(core), scan_(scan), writer_(writer), events_(events), t_(t) {}

    // Returns at once; the pass runs on the blocking pool once no scan runs.
    void local_art_pass_task(std::vector<std::int64_t> folder_ids, std::string reason) override;
    // Blocking. `folder_ids` limits the albums (none: all of them).
    core::Result<engine::artwork::FastLocalArtPassReport> run_local_art_pass(
        const std::optional<std::vector<std::int64_t>>& folder_ids, const std::string& context);

  private:
    core::Runtime& runtime_;
    LocalCore& core_;
    ScanState& scan_;
    CatalogWriter& writer_;
    CatalogEvents& events_;
    LocalArtPassTimings t_;
};

}  // namespace velmora::library
