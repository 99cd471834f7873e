#pragma once
// The page's catalog read commands: the album overview and statistics under
// single flight with a deadline, the detail commands counted as page reads,
// and the list, version, change-feed and summary commands through the catalog
// read entry (readiness check, fresh cancel token, governed read).
//
// The blocking bodies are meant for the blocking pool (the command wrapper
// runs plain bodies there); the two single-flight bodies are coroutines whose
// followers hold no thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "library/assembly/library_catalog.hpp"
#include "library/read/album_page.hpp"
#include "library/read/read_governance.hpp"
#include "library/read/single_flight.hpp"

namespace velmora::library {

// Where the folder picker's top level looks for locations.
struct PickerRoots {
    std::filesystem::path home;
    std::string user;
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path media_root = "/media";
    std::filesystem::path mnt_root = "/mnt";
};

struct LibraryReadTimings {
    std::chrono::nanoseconds flight_deadline = std::chrono::seconds(20);
    std::chrono::nanoseconds album_count_probe = std::chrono::seconds(2);
    std::uint32_t default_album_page = 200;
};

class LibraryReadCommands {
  public:
    LibraryReadCommands(core::Runtime& runtime, LibraryCatalog& catalog, ReadGovernance& governance,
                        CatalogReadiness& readiness, PickerRoots roots = {}, LibraryReadTimings t = {});

    // Single flight (coroutines).
    boost::asio::awaitable<core::Result<core::Json>> get_albums(std::optional<ListParams> params);
    boost::asio::awaitable<core::Result<core::Json>> get_stats();
    // The album page written straight to the local API's answer text (see
    // CatalogQueries::get_albums_text), under single flight like the page's
    // own; nullopt while a boot snapshot answers the page instead.
    boost::asio::awaitable<core::Result<std::optional<AlbumPageText>>> get_albums_text(
        std::optional<ListParams> params, AlbumPageStamp stamp);

    // Blocking bodies.
    core::Result<core::Json> get_album(const std::string& id);
    core::Result<core::Json> get_track(const std::string& id);
    core::Result<core::Json> get_tracks(const std::optional<ListParams>& params);
    core::Result<core::Json> get_artists(const std::optional<ListParams>& params);
    core::Result<core::Json> get_artist(const std::string& id);
    core::Result<core::Json> get_labels(const std::optional<ListParams>& params);
    core::Result<core::Json> get_composers(const std::optional<ListParams>& params);
    core::Result<core::Json> get_version();
    core::Result<core::Json> get_diff(std::optional<std::int64_t> since);
    core::Result<core::Json> get_cover_stats();
    core::Result<core::Json> get_source_summary(const std::string& source_id);
    // Fixed feature flags of this program.
    core::Result<core::Json> get_capabilities();
    // One artwork image as {mime, dataBase64}, looked up by id or hash.
    core::Result<core::OrderedJson> get_artwork_bytes(const std::string& artwork_id);
    // Artists, albums and tracks whose text fields contain the query (ASCII
    // letters compared without case), over the whole catalog; `limit` caps
    // the matches of each list.
    core::Result<core::Json> search(const std::string& query, std::optional<std::uint32_t> limit);
    // One level of the folder picker: the top-level locations, or the
    // folders (first, with catalog counts) and files of a folder.
    core::Result<core::OrderedJson> list_directory(const std::string& path);

    // The catalog read entry: readiness check, fresh token, governed read.
    using Query = std::function<core::Result<core::Json>(Database&)>;
    core::Result<core::Json> open_catalog_read_entry(bool interactive, const Query& query);

    // Album count for a timeout report: none when the count is late or fails.
    boost::asio::awaitable<std::optional<std::int64_t>> probe_album_count();

    SingleFlightReads& flights() noexcept { return flights_; }
    std::filesystem::path catalog_db_path() { return readiness_.catalog_db_path(); }

    // One read command's name and what it asks beyond its read.
    struct ReadCommand;

  private:
    boost::asio::awaitable<core::Status> on_blocking(std::function<core::Status()> fn);
    core::Result<core::Json> admitted_read(const CancelHandle& token, bool interactive, const Query& query);
    // The held snapshot's answer while a scan holds the catalog.
    std::optional<core::Json> held_answer(std::string_view command,
                                          core::Json (BootSnapshotState::*answer)() const);
    core::Result<core::Json> logged(const ReadCommand& command, const Query& query);

    core::Runtime& runtime_;
    LibraryCatalog& catalog_;
    ReadGovernance& gov_;
    CatalogReadiness& readiness_;
    PickerRoots roots_;
    LibraryReadTimings t_;
    SingleFlightReads flights_;
};

}  // namespace velmora::library
