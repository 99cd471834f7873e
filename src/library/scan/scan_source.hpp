#pragma once
// One library source a scan walks: its id, its root and, for a scan of part
// of it, the folder to walk.
#include <optional>
#include <string>

namespace velmora::library {

struct ScanSource {
    std::string id;
    std::string path;
    std::optional<std::string> scan_path;
};

}  // namespace velmora::library
