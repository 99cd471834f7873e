#pragma once
// The catalog API of the local server: GET /api/health and the read-only
// routes under /api/catalog/, each answered from the body of the page's read
// command of the same name, with list and album answers stamped with this
// machine's identifier (and, while the public tunnel is up, tunnel cover
// addresses).
//
// The routes are made by the library's owner and lent to the server
// (LocalRoutes); they hold a reference to the reads, which must outlive the
// server's stop().
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "proxy/catalog_answer_cache.hpp"
#include "proxy/routes.hpp"

namespace velmora::proxy {

// This machine's identifier (not a credential: it is handed to remote clients).
class MachineIdentity {
  public:
    virtual ~MachineIdentity() = default;
    virtual std::string machine_id() = 0;
};

// An album page already written as its answer text, and the answer's other
// members (the rows aside) for the caller to judge it by.
struct AlbumPageText {
    std::string text;
    core::Json top;
};

struct CatalogView {
    bool ready = false;
    std::optional<std::uint64_t> generation;
    // Why a catalog that is not ready is not (the 503's `reason`).
    std::string reason = "catalog not open yet";
};

// The library's read bodies as the catalog API awaits them; blocking reads
// run on the blocking pool inside the implementation.
class CatalogApiReads : public MachineIdentity {
  public:
    virtual boost::asio::awaitable<core::Result<core::Json>> get_albums(std::uint32_t limit,
                                                                        std::uint32_t offset) = 0;
    // The album page written straight to answer text, stamped with
    // `machine_id` where a row has none and, for a tunnel caller, with
    // "<cover_base>/cover/<hash>" cover addresses: the same bytes as the
    // stamped get_albums answer. nullopt (the default): answer from get_albums.
    virtual boost::asio::awaitable<core::Result<std::optional<AlbumPageText>>> get_albums_text(
        std::uint32_t limit, std::uint32_t offset, std::string machine_id,
        std::optional<std::string> cover_base);
    virtual boost::asio::awaitable<core::Result<core::Json>> get_album(std::string album_id) = 0;
    virtual boost::asio::awaitable<core::Result<core::Json>> get_stats() = 0;
    virtual boost::asio::awaitable<core::Result<core::Json>> get_labels() = 0;
    virtual boost::asio::awaitable<core::Result<core::Json>> get_composers() = 0;
    // `limit` is already 1..500.
    virtual boost::asio::awaitable<core::Result<core::Json>> list_scan_skips(std::uint32_t limit,
                                                                             std::uint32_t offset) = 0;
    // The catalog file whose presence makes the catalog "ready".
    virtual std::filesystem::path catalog_db_path() = 0;
    // Whether the catalog is ready, and a number that changes whenever its
    // content may have changed (any commit, a replaced file): answers are
    // rendered once per value; nullopt renders every answer afresh. Awaited
    // on the io thread for every catalog request: it should not leave it
    // unless it has to. The default: the file's presence, no number.
    virtual boost::asio::awaitable<CatalogView> catalog_view();
};

using QueryParams = std::map<std::string, std::string>;
QueryParams parse_query_params(std::string_view query);
// Unsigned decimal up to 4294967295 with an optional "+"; nullopt otherwise.
std::optional<std::uint32_t> parse_u32_param(const QueryParams& q, const std::string& key);

// "trimmed, cut before /stream/, trailing slashes removed".
std::string tunnel_base_url(std::string_view tunnel_url);
void fill_remote_cover_url(core::Json& object, std::string_view tunnel_url);
core::Json stamp_catalog_json(core::Json value, std::string_view machine_id,
                              const std::optional<std::string>& tunnel_url);

// The catalog API's routes, each over one read. A catalog route answers 503
// "catalog_not_ready" until the catalog file exists. Rendered answers are
// kept by catalog generation (see CatalogApiReads).
class CatalogRoutes {
  public:
    explicit CatalogRoutes(CatalogApiReads& reads) : reads_(reads) {}
    // GET /api/health (answers before the catalog is ready)
    RouteAnswer health(ProxyConnection& conn, const ProxyRequest& req);
    // GET /api/catalog/stats
    RouteAnswer stats(ProxyConnection& conn, const ProxyRequest& req);
    // GET /api/catalog/albums?limit=&offset=
    RouteAnswer albums(ProxyConnection& conn, const ProxyRequest& req);
    // GET /api/catalog/album?album_id= (or id=)
    RouteAnswer album(ProxyConnection& conn, const ProxyRequest& req);
    // GET /api/catalog/album/<percent-encoded id>
    RouteAnswer album_at(ProxyConnection& conn, const ProxyRequest& req, std::string_view encoded_id);
    // GET /api/catalog/labels
    RouteAnswer labels(ProxyConnection& conn, const ProxyRequest& req);
    // GET /api/catalog/composers
    RouteAnswer composers(ProxyConnection& conn, const ProxyRequest& req);
    // GET /api/catalog/scan-skips?limit=&offset= (limit 1..500)
    RouteAnswer scan_skips(ProxyConnection& conn, const ProxyRequest& req);
    // Any other GET under /api/: 503 while the catalog is not ready, else false.
    RouteAnswer unknown(ProxyConnection& conn, const ProxyRequest& req);

  private:
    CatalogApiReads& reads_;
    CatalogAnswerCache cache_;
};

}  // namespace velmora::proxy
