#pragma once
// The library side of the local-file gate: a file passes when its real path
// lies, by whole path components, under the real path of a library source.
// With no source configured nothing passes: an empty library is not a
// licence to stream the whole disk.
//
// The roots are read afresh on each check (sources change at run time);
// any thread, no state of its own.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/library_file_gate.hpp"
#include "library/catalog/catalog_services.hpp"

namespace velmora::library {

class LocalCore;

// Where the library's source folders come from.
class LibraryRoots {
  public:
    virtual ~LibraryRoots() = default;
    virtual core::Result<std::vector<std::string>> library_roots() = 0;
};

// The configured sources ("library_sources.json") joined with the engine's
// active source folders (the last folder sync), in that order, without
// repeats. A source list that cannot be read counts as no sources from it.
class EngineLibraryRoots final : public LibraryRoots {
  public:
    EngineLibraryRoots(LocalCore& core, LibrarySourcesReader& configured)
        : core_(core), configured_(configured) {}
    core::Result<std::vector<std::string>> library_roots() override;

  private:
    LocalCore& core_;
    LibrarySourcesReader& configured_;
};

// True when `real` (already resolved) is a root or lies below one; roots are
// resolved here, and a root that no longer resolves is compared as written.
bool real_path_under_roots(const std::filesystem::path& real, const std::vector<std::string>& roots);

class LibraryFileAccess final : public core::LibraryFileGate {
  public:
    explicit LibraryFileAccess(LibraryRoots& roots) : roots_(roots) {}
    core::Result<std::filesystem::path> check_library_file(std::string_view path,
                                                           std::string_view caller) override;

  private:
    LibraryRoots& roots_;
};

}  // namespace velmora::library
