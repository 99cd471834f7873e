/*
 * Answers the catalog's HTTP routes with JSON made from what CatalogApiReads returns. Every route
 * makes a CatalogAnswer for its one request and awaits begin() to learn the catalog's state; the
 * catalog routes then send a 503, a kept text or a newly rendered one, while health answers in
 * either state. Texts are kept in a cache shared by the routes, and only when the catalog reports
 * a generation and the answer carries no flag saying that it may still change. A route yields true
 * once it has answered, false when it leaves the request to its caller, and an error when writing
 * failed.
 */
#include "proxy/catalog_api.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <system_error>

#include <fmt/core.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sanitizer.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "proxy/catalog_answer_cache.hpp"
#include "proxy/connection.hpp"
#include "proxy/local_api_access.hpp"
#include "proxy/memory_give_back.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/request_head.hpp"

namespace velmora::proxy {
namespace asio = boost::asio;
namespace {

constexpr const char* kCommandsTarget = "velmora_connector_core::local_library::commands";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%hh" becomes the byte; anything else, "+" included, stays as written.
// Not valid UTF-8 afterwards: the text as given.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Two characters must follow the sign: "%41" becomes "A" (4 * 16 + 1 = 65), while a
        // trailing "%4" is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    // One bad sequence, such as a lone "%FF", undoes the whole decoding, the well-formed escapes
    // included.
    if (!core::is_valid_utf8(out)) return std::string(s);
    return out;
}

// Upper case digits fail too. A text that passes can go into a URL path without escaping.
bool is_lower_hex64(const core::Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Fills the member where it is missing, null or empty; an identifier that the read already set
// stays.
void stamp_machine_id(core::Json& obj, std::string_view machine_id) {
    auto it = obj.find("machine_id");
    if (it == obj.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
        obj["machine_id"] = std::string(machine_id);
}

struct RequestContext {
    std::string machine_id;
    std::optional<std::string> tunnel;
    bool catalog_ready = false;
    std::string not_ready_reason;
};

using Rendered = std::shared_ptr<const std::string>;

// A missing member, or one that is not a boolean, counts as false.
bool flag_set(const core::Json& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

// An answer that says the catalog is provisional, held for a scan or
// updating can change without a commit (the scan's state, the boot
// snapshot going live): it is rendered afresh each time.
bool settled(const core::Json& v) {
    // A bare array has nowhere to carry the flags, so it counts as settled.
    return !v.is_object() ||
           !(flag_set(v, "updating") || flag_set(v, "provisional") || flag_set(v, "held_during_scan"));
}

// One request's answer: this machine's identifier and the tunnel address,
// read once when it is made; whether the catalog is ready and its
// generation once begin() ran.
class CatalogAnswer {
  public:
    // Keeps references to the connection and the request, so both must outlive this object.
    CatalogAnswer(CatalogApiReads& reads, CatalogAnswerCache& cache, ProxyConnection& conn,
                  const ProxyRequest& req)
        : reads_(reads), cache_(cache), conn_(conn), req_(req), origin_(answer_origin(req)) {
        ctx_.machine_id = reads_.machine_id();
        ctx_.tunnel = recorded_tunnel_address(req_);
    }

    bool catalog_ready() const noexcept { return ctx_.catalog_ready; }
    QueryParams query() const { return parse_query_params(req_.query); }

    // Must be awaited before the cache is asked or an answer is made: until then the catalog
    // counts as not ready and has no generation, so nothing would be found or kept.
    asio::awaitable<void> begin() {
        const CatalogView view = co_await reads_.catalog_view();
        ctx_.catalog_ready = view.ready;
        // A ready view may still come without a generation; each request then renders afresh.
        if (view.ready) generation_ = view.generation;
        ctx_.not_ready_reason = view.reason;
    }

    // Every route but the scan-skip list reads only the catalog: its answer
    // is kept for this catalog generation under the route's key.
    void keep_by_route() { key_ = answer_key(std::string(req_.path), query()); }
    // An empty key, as on a route that is not kept, or an unknown generation gives an empty hit,
    // and the caller goes on to render.
    CatalogAnswerCache::Hit cached_answer() {
        if (!generation_ || key_.empty()) return {};
        return cache_.find_answer(key_, *generation_);
    }

    asio::awaitable<core::Status> not_ready() {
        core::Json body = core::Json::object();
        body["error"] = "catalog_not_ready";
        body["machine_id"] = ctx_.machine_id;
        body["reason"] = ctx_.not_ready_reason;
        co_return co_await answer(503, "Service Unavailable", body);
    }

    asio::awaitable<core::Status> ok_text(const std::string& text) {
        co_return co_await write_json_text(conn_, 200, "OK", text, origin_);
    }
    asio::awaitable<core::Status> ok_kept(const CatalogAnswerCache::Hit& hit) {
        // -1 stands for no file. The caller's hit holds shares of both the text and the file until
        // the write has ended, even if the cache drops the entry meanwhile.
        co_return co_await write_json_text(conn_, 200, "OK", *hit.body, origin_,
                                           hit.file ? hit.file->fd() : -1);
    }

    // (Arguments of the awaited calls below are named: g++ 12 destroys a
    // temporary in a co_await operand twice.)
    asio::awaitable<core::Status> stats_answer() {
        auto r = co_await stats();
        if (!r) co_return co_await error(500, r.error().message);
        // Sorted members, as a value-built object is written.
        const std::string text = fmt::format(R"({{"machine_id":{},"stats":{}}})",
                                             core::dump_compact(core::Json(ctx_.machine_id)), *r->text);
        // The flags are those of the statistics value itself; in the text built here they sit one
        // level down, under "stats", so the decision is taken from `r`.
        const std::string& kept = keep(r->settled ? key_ : std::string(), text);
        co_return co_await ok_text(kept);
    }

    asio::awaitable<core::Status> albums() {
        const auto q = query();
        // A missing or unreadable limit means 200; an explicit 0 is passed on as 0, unlike in
        // scan_skips().
        const std::uint32_t limit = parse_u32_param(q, "limit").value_or(200);
        const std::uint32_t offset = parse_u32_param(q, "offset").value_or(0);
        std::optional<std::string> cover_base;
        if (ctx_.tunnel) cover_base = tunnel_base_url(*ctx_.tunnel);
        // The read gets the machine identifier and cover base up front, because a page that comes
        // back as text skips the stamp. A success without a page means that this catalog does not
        // write text, and the value is read and stamped below.
        auto written = co_await reads_.get_albums_text(limit, offset, ctx_.machine_id, cover_base);
        if (!written) co_return co_await error(500, written.error().message);
        if (*written) {
            const std::string& kept =
                keep(settled((*written)->top) ? key_ : std::string(), std::move((*written)->text));
            co_return co_await ok_text(kept);
        }
        auto r = co_await reads_.get_albums(limit, offset);
        co_return co_await stamped(std::move(r), 500);
    }

    asio::awaitable<core::Status> scan_skips() {
        const auto q = query();
        std::uint32_t limit = parse_u32_param(q, "limit").value_or(500);
        const std::uint32_t offset = parse_u32_param(q, "offset").value_or(0);
        // Clamps to 1..500: 0 becomes 1 and 9000 becomes 500.
        limit = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 500);
        auto r = co_await reads_.list_scan_skips(limit, offset);
        co_return co_await stamped(std::move(r), 500);
    }

    // Answers 200 even when the catalog is not ready or its statistics cannot be read; "stats" is
    // then null. Only the statistics inside are cached, not the finished text, since readiness and
    // the tunnel are judged anew for each request.
    asio::awaitable<core::Status> health() {
        std::string stats_text = "null";
        if (ctx_.catalog_ready) {
            if (auto r = co_await stats()) stats_text = *r->text;
        }
        // "ok" needs both: a ready catalog without a tunnel address gives "catalog_ready":true and
        // "ok":false.
        const bool tunnel_active = ctx_.tunnel.has_value();
        // Sorted members, as a value-built object is written.
        const std::string text =
            fmt::format(R"({{"catalog_ready":{},"machine_id":{},"ok":{},"stats":{},"tunnel_active":{}}})",
                        ctx_.catalog_ready, core::dump_compact(core::Json(ctx_.machine_id)),
                        ctx_.catalog_ready && tunnel_active, stats_text, tunnel_active);
        co_return co_await ok_text(text);
    }

    // Takes the id by value so that the coroutine owns it across the read. An empty id is answered
    // 400, and any error of the read 404.
    asio::awaitable<core::Status> album(std::string id) {
        if (id.empty()) co_return co_await error(400, "album id required");
        auto found = co_await reads_.get_album(std::move(id));
        co_return co_await stamped(std::move(found), 404);
    }

    // `labels` alone picks the read; `command` only names it in the log lines. The list goes out
    // as read, without the machine stamp.
    asio::awaitable<core::Status> plain_list(std::string_view command, bool labels) {
        const auto started = std::chrono::steady_clock::now();
        VLOG_DEBUG(kCommandsTarget, "entry command={}", command);
        core::Result<core::Json> r = core::Json(nullptr);
        if (labels)
            r = co_await reads_.get_labels();
        else
            r = co_await reads_.get_composers();
        // Taken before anything is sent, so the time logged is that of the read alone.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        if (!r) {
            // The log gets the error text through log_field with a byte limit; the client gets it
            // whole.
            VLOG_ERROR(kCommandsTarget, "failed command={} duration_ms={} error={}", command, ms,
                       core::log_field(r.error().message, core::kLogErrorTextMaxBytes));
            co_return co_await error(500, r.error().message);
        }
        VLOG_DEBUG(kCommandsTarget, "exit command={} duration_ms={}", command, ms);
        co_return co_await ok_json(*r);
    }

  private:
    asio::awaitable<core::Status> answer(std::uint16_t status, std::string_view reason,
                                         const core::Json& body) {
        co_return co_await write_json_response(conn_, status, reason, body, origin_);
    }

    // The key of an answer: route, parameters (sorted), and what the stamp
    // puts in it (this machine, the tunnel address for a tunnel caller).
    std::string answer_key(const std::string& path, const QueryParams& q) const {
        // "limit=5&offset=0" and "offset=0&limit=5" share one key, but a request that spells out a
        // default and one that omits it are kept apart.
        std::string key = path;
        for (const auto& [k, v] : q) key += fmt::format("\x1f{}={}", k, v);
        // Without the tunnel address in the key, a local caller could be sent cover addresses made
        // for a tunnel caller, or the other way round.
        key +=
            fmt::format("\x1e{}\x1e{}", ctx_.machine_id, ctx_.tunnel ? *ctx_.tunnel : std::string("local"));
        return key;
    }
    Rendered cached(const std::string& key) {
        if (!generation_ || key.empty()) return nullptr;
        return cache_.find(key, *generation_);
    }
    // Renders once and keeps the text for this generation; returns the text.
    const std::string& keep(const std::string& key, std::string text) {
        // The size must be reported before the move below empties `text`. A request without a
        // server has no runtime to take the blocking pool from.
        if (req_.server) memory_give_back().rendered(text.size(), req_.server->runtime.blocking());
        // This share keeps the text alive while it is being written, whatever the cache drops
        // meanwhile. The returned reference holds until the next keep() or the end of this object.
        kept_ = std::make_shared<const std::string>(std::move(text));
        // Callers pass an empty key for an unsettled answer, which is then sent but not stored.
        if (generation_ && !key.empty()) cache_.store(key, *generation_, kept_);
        return *kept_;
    }
    asio::awaitable<core::Status> ok_json(const core::Json& body) {
        const std::string& kept = keep(settled(body) ? key_ : std::string(), core::dump_compact(body));
        co_return co_await ok_text(kept);
    }
    // The statistics as JSON text, rendered once per generation for the
    // stats route and the health answer alike.
    struct Stats {
        Rendered text;
        bool settled = false;
    };
    asio::awaitable<core::Result<Stats>> stats() {
        // The key names no machine or tunnel because the statistics are stored before anything of
        // the caller is added to them.
        static const std::string kKey = "\x1estats";
        // Only settled statistics are stored, so a hit can be reported as settled without parsing
        // it.
        if (Rendered hit = cached(kKey)) co_return Stats{hit, true};
        auto r = co_await reads_.get_stats();
        if (!r) co_return std::unexpected(r.error());
        Stats out{std::make_shared<const std::string>(core::dump_compact(*r)), settled(*r)};
        if (generation_ && out.settled) cache_.store(kKey, *generation_, out.text);
        co_return out;
    }
    // A status other than 400 or 404 gets the reason text of a 500, so a new status needs its own
    // case here.
    asio::awaitable<core::Status> error(std::uint16_t status, const std::string& text) {
        const std::string_view reason = status == 404   ? "Not Found"
                                        : status == 400 ? "Bad Request"
                                                        : "Internal Server Error";
        core::Json body = core::Json::object();
        body["error"] = text;
        co_return co_await answer(status, reason, body);
    }
    // Common end of the routes whose value needs the stamp; `error_status` lets a failed album
    // read become a 404 where the lists give a 500.
    asio::awaitable<core::Status> stamped(core::Result<core::Json> r, std::uint16_t error_status) {
        if (!r) co_return co_await error(error_status, r.error().message);
        const core::Json body = stamp_catalog_json(std::move(*r), ctx_.machine_id, ctx_.tunnel);
        co_return co_await ok_json(body);
    }

    CatalogApiReads& reads_;
    CatalogAnswerCache& cache_;
    ProxyConnection& conn_;
    const ProxyRequest& req_;
    std::string origin_;
    RequestContext ctx_;
    // nullopt: this catalog cannot tell its generation, nothing is kept.
    std::optional<std::uint64_t> generation_;
    std::string key_;  // empty: the answer is not kept
    Rendered kept_;    // the text being written
};

// Writes what `step` answers; a catalog route answers 503 until the catalog
// file exists. A `kept` route's answer is rendered once per generation.
template <class Step>
RouteAnswer catalog_route(CatalogApiReads& reads, CatalogAnswerCache& cache, ProxyConnection& conn,
                          const ProxyRequest& req, bool kept, Step step) {
    // Lives in this coroutine's frame, so the reference handed to `step` and the text being
    // written stay valid until the last await is done.
    CatalogAnswer a(reads, cache, conn, req);
    core::Status st;
    co_await a.begin();
    if (!a.catalog_ready()) {
        st = co_await a.not_ready();
    } else {
        // Setting the key is what turns keeping on: without it the lookup below misses and keep()
        // stores nothing.
        if (kept) a.keep_by_route();
        if (const auto hit = a.cached_answer(); hit.body)
            st = co_await a.ok_kept(hit);
        else
            st = co_await step(a);
    }
    // Only a failed write ends up here; a 404 or 500 that was sent counts as answered.
    if (!st) co_return std::unexpected(st.error());
    co_return true;
}

}  // namespace

// Default for catalogs that do not write the page themselves: a success holding no page, which
// sends albums() on to get_albums(). An error here would be answered 500 instead.
asio::awaitable<core::Result<std::optional<AlbumPageText>>> CatalogApiReads::get_albums_text(
    std::uint32_t, std::uint32_t, std::string, std::optional<std::string>) {
    co_return std::optional<AlbumPageText>();
}

// Default for a catalog that cannot tell its generation: ready as soon as the file exists, with
// nothing cached. A failed check counts as not ready instead of throwing, as the error goes into
// `ec`.
asio::awaitable<CatalogView> CatalogApiReads::catalog_view() {
    std::error_code ec;
    co_return CatalogView{std::filesystem::exists(catalog_db_path(), ec) && !ec, std::nullopt,
                          "catalog file not there yet"};
}

// Splits at "&" and the first "=" of each piece. A piece without "=" is a key with an empty value,
// a piece without a key is dropped, and a repeated key keeps the value assigned last.
QueryParams parse_query_params(std::string_view query) {
    QueryParams out;
    for_each_piece(query, '&', [&](std::string_view piece) {
        auto eq = piece.find('=');
        std::string_view key = core::trim_unicode(piece.substr(0, eq));
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : core::trim_unicode(piece.substr(eq + 1));
        // The value was trimmed before decoding, so a "%20" at its end survives as a space. Keys
        // are not decoded.
        if (!key.empty()) out[std::string(key)] = percent_decode(value);
    });
    return out;
}

// Gives nullopt for a missing value and an unreadable one alike, so callers apply the same default
// to both.
std::optional<std::uint32_t> parse_u32_param(const QueryParams& q, const std::string& key) {
    auto it = q.find(key);
    if (it == q.end()) return std::nullopt;
    std::string_view v = it->second;
    // percent_decode leaves "+" as written, so "+50" arrives like this and reads as 50; from_chars
    // itself takes no plus sign.
    if (v.starts_with('+')) v.remove_prefix(1);
    // Tested over the whole text, so "50x" and "-1" are refused rather than read in part.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Digits alone can still be too large: 4294967296 does not fit 32 bits and gives nullopt.
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
}

// Reduces a recorded tunnel address to the part that paths are appended to, without a trailing
// slash.
std::string tunnel_base_url(std::string_view url) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!url.empty() && is_ws(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_ws(url.back())) url.remove_suffix(1);
    // Cut before the slashes are stripped, so that "base//stream/abc" first becomes "base/" and
    // then "base".
    if (auto at = url.find("/stream/"); at != std::string_view::npos) url = url.substr(0, at);
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

// Adds a cover address that a remote caller can fetch, built from the hash of the embedded cover.
// `obj` must be a JSON object.
void fill_remote_cover_url(core::Json& obj, std::string_view tunnel_url) {
    // An address that is already there wins; an empty, null or non-string one is replaced when the
    // hash is usable.
    if (auto it = obj.find("cover_art_url");
        it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return;
    auto hash = obj.find("embedded_cover_hash");
    // Without a well-formed hash the object stays as it is, so no address is made that could not
    // name a cover.
    if (hash == obj.end() || !is_lower_hex64(*hash)) return;
    obj["cover_art_url"] =
        fmt::format("{}/cover/{}", tunnel_base_url(tunnel_url), hash->get_ref<const std::string&>());
}

// Stamps the listed arrays' elements, a nested "album" and the top object itself. Cover addresses
// go to the elements and the album only, and only with a tunnel address.
core::Json stamp_catalog_json(core::Json value, std::string_view machine_id,
                              const std::optional<std::string>& tunnel_url) {
    // A null or a bare list passes through unchanged; member access by name below needs an object.
    if (!value.is_object()) return value;
    for (const char* key : {"albums", "items", "tracks"}) {
        auto list = value.find(key);
        if (list == value.end() || !list->is_array()) continue;
        const bool tracks = std::string_view(key) == "tracks";
        for (auto& el : *list) {
            if (!el.is_object()) continue;
            stamp_machine_id(el, machine_id);
            // Overwrites a source that the read may have set, unlike the identifier and the cover
            // address, which give way to an existing value.
            if (tracks) el["source"] = "local_library";
            if (tunnel_url) fill_remote_cover_url(el, *tunnel_url);
        }
    }
    if (auto album = value.find("album"); album != value.end() && album->is_object()) {
        stamp_machine_id(*album, machine_id);
        if (tunnel_url) fill_remote_cover_url(*album, *tunnel_url);
    }
    stamp_machine_id(value, machine_id);
    return value;
}

// Does not go through catalog_route, which would turn a catalog that is not ready into a 503.
RouteAnswer CatalogRoutes::health(ProxyConnection& conn, const ProxyRequest& req) {
    CatalogAnswer a(reads_, cache_, conn, req);
    co_await a.begin();
    if (auto st = co_await a.health(); !st) co_return std::unexpected(st.error());
    co_return true;
}

RouteAnswer CatalogRoutes::stats(ProxyConnection& conn, const ProxyRequest& req) {
    co_return co_await catalog_route(reads_, cache_, conn, req, true,
                                     [](CatalogAnswer& a) { return a.stats_answer(); });
}

RouteAnswer CatalogRoutes::albums(ProxyConnection& conn, const ProxyRequest& req) {
    co_return co_await catalog_route(reads_, cache_, conn, req, true,
                                     [](CatalogAnswer& a) { return a.albums(); });
}

RouteAnswer CatalogRoutes::album(ProxyConnection& conn, const ProxyRequest& req) {
    co_return co_await catalog_route(reads_, cache_, conn, req, true, [](CatalogAnswer& a) {
        const auto q = a.query();
        auto it = q.find("album_id");
        // "album_id" wins when both are given; with neither, the empty id leads to the 400 in
        // album().
        if (it == q.end()) it = q.find("id");
        // The id is copied into the parameter of album() before `q` is destroyed at the return,
        // while the read is still to come.
        return a.album(it == q.end() ? std::string() : it->second);
    });
}

RouteAnswer CatalogRoutes::album_at(ProxyConnection& conn, const ProxyRequest& req,
                                    std::string_view encoded_id) {
    // Held in this frame because the step captures it by reference; the await below keeps it
    // alive. Moving from it is fine as catalog_route runs the step at most once.
    std::string id = percent_decode(encoded_id);
    co_return co_await catalog_route(reads_, cache_, conn, req, true,
                                     [&id](CatalogAnswer& a) { return a.album(std::move(id)); });
}

RouteAnswer CatalogRoutes::labels(ProxyConnection& conn, const ProxyRequest& req) {
    co_return co_await catalog_route(reads_, cache_, conn, req, true, [](CatalogAnswer& a) {
        return a.plain_list("local_library_get_labels", true);
    });
}

RouteAnswer CatalogRoutes::composers(ProxyConnection& conn, const ProxyRequest& req) {
    co_return co_await catalog_route(reads_, cache_, conn, req, true, [](CatalogAnswer& a) {
        return a.plain_list("local_library_get_composers", false);
    });
}

RouteAnswer CatalogRoutes::scan_skips(ProxyConnection& conn, const ProxyRequest& req) {
    // The skip list changes without a catalog commit: never kept.
    co_return co_await catalog_route(reads_, cache_, conn, req, false,
                                     [](CatalogAnswer& a) { return a.scan_skips(); });
}

// Called for a path that no other route took: with a ready catalog it writes nothing and yields
// false, and before that it gives the same 503 as the catalog routes.
RouteAnswer CatalogRoutes::unknown(ProxyConnection& conn, const ProxyRequest& req) {
    CatalogAnswer a(reads_, cache_, conn, req);
    co_await a.begin();
    if (a.catalog_ready()) co_return false;
    if (auto st = co_await a.not_ready(); !st) co_return std::unexpected(st.error());
    co_return true;
}

}  // namespace velmora::proxy
