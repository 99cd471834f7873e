#pragma once
// Files below a folder as an exact, index-friendly range of absolute paths:
// [folder + "/", folder + "0"), "0" being the byte after "/". Unlike a LIKE
// pattern it takes "%" and "_" literally, keeps letter case, and stops at the
// separator (a folder Music2 is not below Music).
#include <string>

namespace velmora::library {

struct SubtreeRange {
    std::string folder;  // without trailing "/"
    std::string low;     // folder + "/"
    std::string high;    // folder + "0"
};

SubtreeRange subtree_range(std::string path);

}  // namespace velmora::library
