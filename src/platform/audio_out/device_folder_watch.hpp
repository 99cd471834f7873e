#pragma once
// Whether a folder of device nodes may have changed since the last look: an
// inotify watch on the folder, and on its parent for the folder's own coming
// and going. Entries made, removed, renamed or given new attributes count
// (permissions decide who may open a device); opening or using them does not.
// One caller at a time.
#include <filesystem>

namespace velmora::platform {

class DeviceFolderWatch {
  public:
    explicit DeviceFolderWatch(std::filesystem::path folder);
    ~DeviceFolderWatch();
    DeviceFolderWatch(const DeviceFolderWatch&) = delete;
    DeviceFolderWatch& operator=(const DeviceFolderWatch&) = delete;

    // True on the first call, when anything changed since the last call, and
    // on every call when the folder's parent cannot be watched.
    bool changed_since_last_look();

  private:
    void watch_folder();
    std::filesystem::path folder_;
    int fd_ = -1;
    int parent_wd_ = -1;
    int folder_wd_ = -1;
    bool looked_ = false;
};

}  // namespace velmora::platform
