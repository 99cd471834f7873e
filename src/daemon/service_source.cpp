#include "daemon/service_source.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "daemon/service_files.hpp"
#include "platform/autostart/autostart.hpp"

namespace velmora::daemon {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "velmora_connector_core::daemon";
}

fs::path service_source_record_path() {
    return core::support_dir() / "velmora-service.source";
}

void record_service_source(const fs::path& shipped) {
    std::error_code ec;
    const fs::path source = fs::absolute(shipped, ec);
    auto st = core::write_file_atomic(service_source_record_path(), (ec ? shipped : source).string(),
                                      {.private_file = true, .validate_json = false});
    if (!st) VLOG_WARN(kTarget, "[Daemon] could not record the service's source: {}", st.error().text());
}

std::optional<fs::path> recorded_service_source() {
    std::ifstream in(service_source_record_path(), std::ios::binary);
    std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (recorded.empty()) return std::nullopt;
    return fs::path(recorded);
}

namespace {
bool is_installed_copy(const fs::path& running_exe) {
    std::error_code ec;
    return fs::equivalent(running_exe, installed_service_binary_path(), ec);
}
}  // namespace

std::vector<fs::path> staged_from_folders(const fs::path& running_exe) {
    if (!is_installed_copy(running_exe)) return {};
    const auto source = recorded_service_source();
    if (!source || !source->is_absolute()) return {};
    // Inverse of shipped_service_folders: the desktop program's folder is
    // the source's own, or above binaries/ or resources/binaries/.
    const fs::path dir = source->parent_path();
    std::vector<fs::path> out{dir};
    if (dir.filename() == "binaries") {
        const fs::path up = dir.parent_path();
        out.push_back(up.filename() == "resources" ? up.parent_path() : up);
    }
    return out;
}

std::optional<fs::path> vanished_service_source(const fs::path& running_exe) {
    if (!is_installed_copy(running_exe)) return std::nullopt;
    const auto recorded = recorded_service_source();
    if (!recorded) return std::nullopt;
    // Only a source known to be absent counts; one we cannot look at may be there.
    struct stat st {};
    if (::lstat(recorded->c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return std::nullopt;
    return *recorded;
}

bool retire_orphaned_service(const fs::path& running_exe) {
    const auto gone = vanished_service_source(running_exe);
    if (!gone) return false;
    std::error_code entry_ec;
    const bool had_entry = fs::exists(platform::autostart_entry_path(kServiceAutostartName), entry_ec);
    platform::remove_autostart_entry(kServiceAutostartName);
    // The copy goes with the program it came from (it is ours, not the
    // user's); the catalog and the settings beside it are the user's data.
    for (const fs::path& file : {running_exe, service_source_record_path()}) {
        std::error_code ec;
        if (!fs::remove(file, ec) && ec)
            VLOG_WARN(kTarget, "[Service] could not remove {}: {}", file.string(), ec.message());
    }
    VLOG_WARN(kTarget, "[Service] the program this copy was installed from is gone ({}): {} removed, exiting",
              gone->string(), had_entry ? "autostart entry and copy" : "copy");
    return true;
}

}  // namespace velmora::daemon
