#pragma once
// The library sources the user configured, read from "library_sources.json"
// in the support directory: the list the scanner walks and the local-file
// gate admits. Read afresh on every call (the page's source commands and
// the other program rewrite the file at run time); writers replace it
// atomically (a temporary file, flush and rename), so a reader needs no
// lock. Writers of this process hold the store's one lock for the whole
// write, and every change that reads, edits and writes the list goes
// through update(), which holds it across all three, so two changes in this
// process never lose each other. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::commands {
struct LibrarySource;
}

namespace velmora::app {

// The stored record of one source (the file's form, and the form the
// source commands hand the page).
commands::LibrarySource source_record(const library::LibrarySourceEntry& e);

// Why a write is made: only a Normal write refuses an empty list.
enum class SourcesWriteIntent { Normal, MutationMayEmpty, ExplicitWipe };
std::string_view intent_name(SourcesWriteIntent intent) noexcept;

class LibrarySourcesFile final : public library::LibrarySourcesStore {
  public:
    explicit LibrarySourcesFile(std::filesystem::path support_dir)
        : path_(std::move(support_dir) / "library_sources.json") {}
    const std::filesystem::path& path() const noexcept { return path_; }

    // A missing file is an empty list; errors: "read library_sources.json: …"
    // and "parse library_sources.json: …".
    core::Result<std::vector<library::LibrarySourceEntry>> load_library_sources() override;
    core::Status write_sources_json(const std::vector<library::LibrarySourceEntry>& list,
                                    SourcesWriteIntent intent);
    // An empty list is refused unless `allow_empty` (a change that may empty it).
    core::Status write_sources_json(const std::vector<library::LibrarySourceEntry>& list,
                                    bool allow_empty) override {
        return write_sources_json(
            list, allow_empty ? SourcesWriteIntent::MutationMayEmpty : SourcesWriteIntent::Normal);
    }
    core::Status write_sources_json_wipe() {
        return write_sources_json({}, SourcesWriteIntent::ExplicitWipe);
    }
    // SipHash-1-3 (zero keys) over the byte count and the bytes; none when
    // the file cannot be read.
    std::optional<std::uint64_t> library_sources_content_hash() const;

  private:
    std::filesystem::path path_;
};

// The content hash of a sources file at `path`.
std::optional<std::uint64_t> sources_content_hash(const std::filesystem::path& path);

}  // namespace velmora::app
