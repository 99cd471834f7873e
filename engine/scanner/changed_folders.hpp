#pragma once
// The directories in which a scan wrote or queued something for a file: a
// file added or changed, or one in a folder whose listing moved (a picture
// put beside it). The post-scan local-art pass looks only at the albums
// there; a scan that records none changed nothing a cover could come from.
//
// Made by the scan's owner for one scan and shared with its walk workers and
// their write threads (any thread adds, under the lock).
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora::engine::scanner {

class ChangedFolders {
  public:
    // `file`: the absolute path of the file; its directory is recorded.
    void add_file(std::string_view file);
    std::vector<std::string> folders() const;
    bool empty() const;

  private:
    mutable std::mutex m_;
    std::unordered_set<std::string> dirs_;
    // Files come folder by folder: most adds are the last folder again.
    std::string last_;
};

}  // namespace velmora::engine::scanner
