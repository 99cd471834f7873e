#pragma once
// Where the installed service copy came from. The desktop program records
// the shipped executable it staged the copy from; a copy whose source has
// gone (the package was removed) must not go on starting at every sign-in
// with nothing left to remove it, so at start-up it removes its autostart
// entry, itself and the source record, and leaves. Blocking file work; any
// thread.
#include <filesystem>
#include <optional>
#include <vector>

namespace velmora::daemon {

// velmora-service.source in the support folder: the staged-from path.
std::filesystem::path service_source_record_path();
// Records `shipped` as the source of the installed copy; failure is logged.
void record_service_source(const std::filesystem::path& shipped);
// The recorded source; none without a record.
std::optional<std::filesystem::path> recorded_service_source();
// The folders a program shipped with the recorded source lives in when
// `running_exe` is the installed copy (the source's own folder and the
// desktop program's, as shipped_service_folders places it); else none.
std::vector<std::filesystem::path> staged_from_folders(const std::filesystem::path& running_exe);
// The recorded source when `running_exe` is the installed copy and that
// source no longer exists; none otherwise (no record, another executable).
std::optional<std::filesystem::path> vanished_service_source(const std::filesystem::path& running_exe);
// At the service's start: when its source has vanished, removes the
// service's autostart entry, the copy `running_exe` and the source record,
// logs why, and answers true (the service then exits).
bool retire_orphaned_service(const std::filesystem::path& running_exe);

}  // namespace velmora::daemon
