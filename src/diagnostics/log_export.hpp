#pragma once
// The support export and the log reads the page and the Help menu use: one
// export at a time, on a thread of its own, from disk alone (it asks nothing
// of the background service, so it works while the rest is wedged).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "diagnostics/support_bundle.hpp"

namespace velmora::core {
class Runtime;
}

namespace velmora::diagnostics {

inline constexpr std::string_view kNotifyTitle = "Velmora Connector";
inline constexpr std::uint64_t kSnippetDefaultBytes = 120'000;

struct LogExportHooks {
    std::string version;                           // the archive name's version
    std::function<SupportBundleInput()> snapshot;  // versions, health, renderers
    std::function<BundleSources()> sources;        // where the bundle reads
    std::function<void(std::string_view)> notify;  // a desktop notification body
    std::string opener = "xdg-open";               // shows a folder to the user
    std::function<core::Result<std::filesystem::path>()> desktop = [] { return desktop_dir(); };

    // $XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop, else the home folder.
    static core::Result<std::filesystem::path> desktop_dir();
};

// "velmora-diag-<version>-<local %Y%m%d-%H%M%S>.zip".
std::string archive_name(std::string_view version, std::chrono::system_clock::time_point now);

// Starts `opener` on `target`'s folder without waiting for it to finish;
// errors: the start failure's text.
core::Status reveal_in_file_manager(std::string_view opener, const std::filesystem::path& target);

class LogExporter {
  public:
    LogExporter(core::Runtime& runtime, LogExportHooks hooks);

    // The archive's full path; "" at once while another export runs.
    boost::asio::awaitable<core::Result<std::string>> export_logs();
    bool in_progress() const noexcept { return in_progress_.load(std::memory_order_acquire); }
    // The folder the next archive goes to (the Desktop folder, else the home).
    core::Result<std::filesystem::path> export_folder() const { return hooks_.desktop(); }
    // Opens the file manager on the current text log (or the logs folder).
    core::Status reveal_logs_folder() const;

  private:
    core::Result<std::string> run_export() const;

    core::Runtime& runtime_;
    LogExportHooks hooks_;
    std::atomic<bool> in_progress_{false};
};

// The last `max_bytes` of a file as text (a cut first line dropped).
core::Result<std::string> read_log_tail(const std::filesystem::path& path, std::uint64_t max_bytes);
// The sanitised tails of the diagnostic log and the two newest text logs.
core::Result<std::string> gather_support_log_snippet(std::uint64_t max_bytes, const BundleSources& sources);

// Whether local files can be served: the stream proxy listens (a port, not 0)
// and the catalog database exists in the support folder.
bool local_file_server_healthy(std::uint16_t proxy_port);

}  // namespace velmora::diagnostics
