/*
 * Turns a folder into path bounds; "/" strips to empty, giving "/" and "0".
 */
#include "library/read/path_range.hpp"

namespace velmora::library {

SubtreeRange subtree_range(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return {path, path + "/", path + "0"};
}

}  // namespace velmora::library
