#pragma once
// The one gate every caller that plays or registers a local file goes
// through (the page's commands, the local HTTP API, the relay): a file may
// leave the machine as a stream only when it lies inside a configured
// library source. Declared here so the stream proxy and playback can hold
// it without depending on the library; the library implements it.
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace velmora::core {

inline constexpr const char* kFileOutsideLibrary =
    "Access denied: file is outside configured library directories";

class LibraryFileGate {
  public:
    virtual ~LibraryFileGate() = default;
    // The file's real path (symlinks resolved) when it lies inside a library
    // source; else kFileOutsideLibrary, or "Cannot resolve path {}: {}" when
    // the path cannot be resolved. `caller` is the log tag of the refusal
    // line ("register_file_url"). Touches the file system: blocking pool.
    virtual Result<std::filesystem::path> check_library_file(std::string_view path,
                                                             std::string_view caller) = 0;
};

}  // namespace velmora::core
