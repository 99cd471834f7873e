#pragma once
// Atomic state files: write to a temporary name in the same folder, fsync,
// rename over the target, fsync the folder. An empty or invalid payload is
// refused (and logged by the caller's tag); a target that exists but cannot
// be parsed is kept aside as "<name>.bak" before the first overwrite.
// OS errors read "<what> <path>: <system text> (os error <n>)".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::core {

struct StateFileOptions {
    bool private_file = false;  // 0600 file in a 0700 folder (tokens)
    bool refuse_empty = true;   // refuse "", "{}" is allowed
    bool validate_json = true;  // refuse a payload that does not parse as JSON
};

// The code of a write whose last step, the rename over the target, failed.
inline constexpr std::string_view kStateFileReplaceFailed = "state_file_replace_failed";

// Writes bytes atomically. Errors: "state file payload is empty",
// "state file payload is not valid JSON", or the OS error text.
Status write_file_atomic(const std::filesystem::path& target, std::string_view payload,
                         const StateFileOptions& opts = {});
// Pretty JSON (two-space indent) written atomically.
Status write_json_file(const std::filesystem::path& target, const Json& value,
                       const StateFileOptions& opts = {});
Status write_json_file(const std::filesystem::path& target, const OrderedJson& value,
                       const StateFileOptions& opts = {});

// Removes from `folder` (not its sub-folders) the temporary files of
// write_file_atomic (".<name>.tmp.<pid>.<n>"), and those the state writers
// before it left ("<name>.tmp.<pid>", "<name>.tmp.<pid>.<uuid>"), whose
// process no longer runs: a kill or a power cut between the write and the
// rename leaves them. A live process's are kept, it may be writing.
// Returns how many went.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder) noexcept;

// Whole file as text; nullopt when it does not exist; error when unreadable.
Result<std::optional<std::string>> read_file_text(const std::filesystem::path& path);
// Parsed JSON; nullopt when missing. A file that does not parse is moved
// aside to "<name>.bak" (once: an existing .bak is replaced) and nullopt is
// returned, so the next write starts fresh without losing the bad copy.
Result<std::optional<Json>> read_json_file(const std::filesystem::path& path);

#ifdef VELMORA_TESTING_BUILD
// Test seam, in testing builds only: called with the temporary file's path
// after it was written and synced, just before the rename (nullptr = none).
using StateFileHook = void (*)(const std::filesystem::path& temp_path);
void set_state_file_hook_before_rename(StateFileHook hook) noexcept;
#endif

}  // namespace velmora::core
