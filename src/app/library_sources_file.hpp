#pragma once
// The library sources the user configured, read from "library_sources.json"
// in the support directory: the list the scanner walks and the local-file
// gate admits. Read afresh on every call (the page's source commands
// rewrite the file at run time); writers replace it atomically (a temporary
// file and a rename, one writer at a time), so a reader needs no lock. Any
// thread.
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "library/catalog_services.hpp"

namespace velmora::app {

class LibrarySourcesFile final : public library::LibrarySourcesStore {
  public:
    explicit LibrarySourcesFile(std::filesystem::path support_dir)
        : path_(std::move(support_dir) / "library_sources.json") {}
    // A missing file is an empty list; errors: "read library_sources.json: …"
    // and "parse library_sources.json: …".
    core::Result<std::vector<library::LibrarySourceEntry>> load_library_sources() override;
    // An empty list is refused unless `allow_empty` (a deliberate wipe).
    core::Status write_sources_json(const std::vector<library::LibrarySourceEntry>& list,
                                    bool allow_empty) override;

  private:
    std::filesystem::path path_;
    std::mutex write_m_;
};

}  // namespace velmora::app
