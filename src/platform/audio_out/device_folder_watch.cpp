/*
 * Turns inotify events into a single yes or no per call. One descriptor carries two watches, on
 * the folder and on its parent, and each look drains the queue, then renews the folder's watch if
 * the folder may have been replaced.
 */
#include "platform/audio_out/device_folder_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace velmora::platform {
namespace {

// IN_ONLYDIR is a condition, not an event: adding the watch fails if the path is no directory.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kParentEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

DeviceFolderWatch::DeviceFolderWatch(std::filesystem::path folder) : folder_(std::move(folder)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    // The parent first: a folder made between the two watches is then seen.
    parent_wd_ = ::inotify_add_watch(fd_, folder_.parent_path().c_str(), kParentEvents);
    watch_folder();
}

DeviceFolderWatch::~DeviceFolderWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void DeviceFolderWatch::watch_folder() {
    // A folder moved away keeps its watch, which would report a folder we no longer look at.
    if (folder_wd_ >= 0) ::inotify_rm_watch(fd_, folder_wd_);
    // Fails with -1 while the folder is missing; the parent's event for its name leads back here
    // once it appears.
    folder_wd_ = ::inotify_add_watch(fd_, folder_.c_str(), kFolderEvents);
}

bool DeviceFolderWatch::changed_since_last_look() {
    if (fd_ < 0 || parent_wd_ < 0) return true;
    bool changed = !looked_;
    looked_ = true;
    bool rewatch = false;
    const std::string name = folder_.filename().string();
    // Aligned because the bytes are read in place as inotify_event.
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // EAGAIN just means the queue is empty; after any other error events may be lost, so a
            // change is assumed.
            if (n < 0 && errno != EAGAIN) changed = true;
            break;
        }
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // Events vary in length, as the name follows the header, so the step is taken from
            // ev->len.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // Tested first because an overflow event carries wd -1, which would match folder_wd_
            // while no folder is watched.
            if (ev->mask & IN_Q_OVERFLOW) {
                changed = rewatch = true;
            } else if (ev->wd == folder_wd_) {
                changed = true;
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) rewatch = true;
            } else if (ev->wd == parent_wd_ && ev->len > 0 && std::string_view(ev->name) == name) {
                changed = rewatch = true;
            }
        }
    }
    if (rewatch) watch_folder();
    return changed;
}

}  // namespace velmora::platform
