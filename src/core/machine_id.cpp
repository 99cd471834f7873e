/*
 * Returns the stored machine identifier, or makes a UUID and tries to store it for later calls.
 */
#include "core/machine_id.hpp"

#include "core/diagnostic_log.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"

namespace velmora::core {

std::string get_or_create_machine_id() {
    if (std::string id = machine_id_for_diagnostics(); !id.empty()) return id;
    std::string id = uuid_v4();
    const auto file = roaming_data_dir() / "machine_id";
    // Taking an error code keeps a failed directory creation from throwing; the code itself is not
    // examined.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    StateFileOptions opts;
    // The file holds the bare identifier, which is not JSON text.
    opts.validate_json = false;
    if (auto st = write_file_atomic(file, id, opts); !st)
        VLOG_WARN("velmora_connector_core::tunnel", "[Tunnel] failed to write machine_id to {}: {}",
                  file.string(), st.error().text());
    return id;
}

}  // namespace velmora::core
