/*
 * Runs one claimed enrichment job from start to end: the job's type picks a coroutine that reads
 * the album or artist, asks an outside service, judges the answer and writes what it learned to
 * the catalog. Database work and HTTP requests block, so both are pushed to the elastic pool while
 * the coroutine waits. A job ends with JSON data, or with an error that the runner charges to the
 * entity. The artist and album lookups against the mirror also enqueue follow-up work, and the
 * Wikipedia and cover art jobs need the MusicBrainz ids which those lookups store.
 */
#include "library/enrichment/enrichment_jobs.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "core/blocking_call.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "engine/db/library_error.hpp"
#include "library/catalog/bounded_writer.hpp"
#include "library/catalog/write_path.hpp"
#include "library/covers/album_covers.hpp"
#include "library/covers/local_art_exists.hpp"
#include "library/enrichment/enrichment_matching.hpp"
#include "library/enrichment/enrichment_pacing.hpp"

namespace velmora::library {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "velmora_connector_core::local_library::enrichment";
// The mirror jobs compare with "less than", so a score of 90 is accepted and 89 settles the entity
// as "no_match".
constexpr std::uint32_t kMirrorThreshold = 90;
// Counts the same way for the streaming search: 85 is accepted, 84 settles the album as
// "qobuz_score_too_low".
constexpr std::uint32_t kStreamingThreshold = 85;
// Used by the two mirror searches. The streaming search writes its own limit of 5 into its URL, so
// a change here does not reach it.
constexpr std::uint32_t kSearchLimit = 5;

using Kind = EnrichmentEntity::Kind;

// Gives nothing both for a key that does not parse and for a key of the other kind. An artist key
// handed to an album job is therefore refused before a connection is opened or a request is sent.
std::optional<EnrichmentEntity> entity_of(std::string_view key, Kind kind) {
    auto e = parse_enrichment_entity_key(key);
    if (!e || e->kind != kind) return std::nullopt;
    return e;
}

// `release:"..."` quoting: backslashes doubled, then quotes escaped.
std::string lucene_quoted(std::string_view text) {
    // Two passes, and their order matters. The text a"b\c becomes a"b\\c here and a\"b\\c in the
    // second pass. Escaping quotes first would let this pass double the new backslash as well, and
    // the quote would then end the phrase early.
    std::string doubled;
    for (char c : text) {
        if (c == '\\') doubled.push_back('\\');
        doubled.push_back(c);
    }
    std::string out;
    for (char c : doubled) {
        if (c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The `name` of an object member, trimmed and not blank.
std::optional<std::string> object_name(const core::Json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    return first_trimmed_string(*it, {"name"});
}

// The member when present, else the alternative spelling.
const core::Json* member_or(const core::Json& value, const char* key, const char* alt) {
    // The result points into the given value and must not outlive it. A first spelling that is
    // present wins even when it holds null; the alternative is read only when the first key is
    // absent.
    if (!value.is_object()) return nullptr;
    if (auto it = value.find(key); it != value.end()) return &*it;
    if (auto it = value.find(alt); it != value.end()) return &*it;
    return nullptr;
}

// An empty optional becomes SQL NULL. The album updates build on this: COALESCE(?2, label) keeps
// the stored label when the service named none.
engine::db::SqlValue opt_value(const std::optional<std::string>& v) {
    if (!v) return std::monostate{};
    return *v;
}

// Same rule for the year, widened to the 64-bit integer that is bound to the statement.
engine::db::SqlValue opt_value(const std::optional<std::int32_t>& v) {
    if (!v) return std::monostate{};
    return static_cast<std::int64_t>(*v);
}

// Both names go into the search query and into the scoring of its answers. The artist is not empty
// once read_album_names has returned it.
struct AlbumNames {
    std::string title;
    std::string artist;
};

// The LEFT JOIN keeps an album that has no album artist, with a NULL name that is read as empty
// text. An album id without a row is an error, not an empty result, so the job stops before it
// asks any service.
core::Result<AlbumNames> read_album_names(Database& conn, std::int64_t album_id) {
    auto st = conn.prepare(
        "SELECT a.title, ar.name FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id WHERE a.id "
        "= ?1");
    if (!st) return engine::db::fail_step("album lookup", st.error());
    if (auto b = st->bind(1, album_id); !b) return engine::db::fail_step("album lookup", b.error());
    auto names = one_row(*st, [](auto& row) {
        return AlbumNames{row.text(0), row.opt_text(1).value_or("")};
    });
    if (!names) return engine::db::fail_step("album lookup", names.error());
    if (!*names) return engine::db::fail_step("album lookup", engine::db::no_rows_error());
    AlbumNames out = std::move(**names);
    if (out.artist.empty()) out.artist = "Unknown Artist";
    return out;
}

// The answer's kind check: an object whose optional members have their types.
std::optional<std::string> mirror_shape_error(const core::Json& body) {
    if (!body.is_object())
        return fmt::format("invalid type: {}, expected struct MirrorSearchResponse", body.type_name());
    // Missing and null members pass, only a wrong type is refused: "success": null is accepted,
    // "success": "yes" is not.
    if (auto it = body.find("success"); it != body.end() && !it->is_null() && !it->is_boolean())
        return "invalid type for success, expected struct MirrorSearchResponse";
    if (auto it = body.find("error"); it != body.end() && !it->is_null() && !it->is_string())
        return "invalid type for error, expected struct MirrorSearchResponse";
    return std::nullopt;
}

// Returns the complaint, or nothing when the body can be used. Missing or null members pass,
// because string_member later reads them as empty text; a number in "extract", for example, makes
// the answer count as a service failure.
std::optional<std::string> wiki_shape_error(const core::Json& body) {
    if (!body.is_object())
        return fmt::format("invalid type: {}, expected struct WikiSummaryResponse", body.type_name());
    for (const char* key : {"type", "extract", "description"})
        if (auto it = body.find(key); it != body.end() && !it->is_null() && !it->is_string())
            return fmt::format("invalid type for {}, expected struct WikiSummaryResponse", key);
    return std::nullopt;
}

// Missing, null and non-string members all read as empty text, so the caller needs one check for
// blank instead of three.
std::string string_member(const core::Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Gives text such as "503 Service Unavailable", or the bare number when no phrase is known for the
// status.
std::string status_text(int status) {
    auto phrase = core::http_reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

}  // namespace

// Returns the candidate list of one mirror search. The strings are taken by value because the
// coroutine suspends, and its frame then owns them until the end. It waits for its turn at the
// pacer first, and reports each failed or good answer back to the pacer, which the jobs on other
// services leave to provider_request_retry.
asio::awaitable<core::Result<std::vector<core::Json>>> EnrichmentJobs::mirror_search(std::string kind,
                                                                                     std::string query,
                                                                                     std::uint32_t limit) {
    co_await c_.pacer.pace();
    auto req = enrichment_request(EnrichmentRequestKind::MirrorSearch,
                                  fmt::format("{}/{}?query={}&limit={}", settings_.mirror_endpoint, kind,
                                              enrichment_query_escape(query), limit),
                                  settings_.site_host);
    req.ca_file = settings_.ca_file;
    req.cancelled = cancelled_;
    req.timeout = settings_.request_timeout;
    // The lambda holds only a reference to req. That works because this coroutine waits here for
    // the result, which keeps req alive in its frame while the pool thread uses it.
    auto answer = co_await core::on_elastic_pool(c_.pool, [&req] { return core::http_request(req); });
    // Every failure exit below goes through this lambda, so the pacer learns of each one with the
    // same text that the caller gets. A new failure exit should use it too.
    auto failed = [this](std::string text) -> core::Result<std::vector<core::Json>> {
        c_.pacer.note_mirror_failure(text);
        return core::fail(std::move(text));
    };
    if (!answer) co_return failed(fmt::format("mirror request: {}", answer.error().message));
    if (answer->status < 200 || answer->status > 299)
        co_return failed(fmt::format("mirror HTTP {}", answer->status));
    auto body = core::response_json(*answer);
    if (!body) co_return failed(fmt::format("mirror JSON: {}", body.error().message));
    if (auto shape = mirror_shape_error(*body)) co_return failed(fmt::format("mirror JSON: {}", *shape));
    // A 2xx answer can still carry a refusal. Only an explicit false counts; a missing or null
    // "success" is taken as good. The service's own error text is passed on when it is a string.
    if (auto it = body->find("success"); it != body->end() && it->is_boolean() && !it->get<bool>()) {
        auto it_error = body->find("error");
        co_return failed(it_error != body->end() && it_error->is_string() ? it_error->get<std::string>()
                                                                          : "mirror search failed");
    }
    // The failure count is cleared before the list is looked at, so an answer with no hits still
    // counts as the mirror working.
    c_.pacer.reset_mirror_failures();
    // The first key that is present and not null decides. With "releases": null and a filled
    // "results", the second is used; an empty "releases" array ends the search at once. With none
    // of the three the result is an empty list, not an error.
    for (const char* key : {"releases", "results", "artists"}) {
        auto it = body->find(key);
        if (it == body->end() || it->is_null()) continue;
        co_return mirror_result_list(&*it, kind);
    }
    co_return std::vector<core::Json>{};
}

// Finds the MusicBrainz release of an album. No candidate at all is returned as an error and is
// charged as a failure, while a weak candidate settles the album as "no_match". Only a strong one
// updates the row and enqueues the next album jobs.
asio::awaitable<EnrichmentOutcome> EnrichmentJobs::enrich_album_job(std::string key) {
    auto album = entity_of(key, Kind::Album);
    if (!album) co_return core::fail(fmt::format("invalid album entity key: {}", key));
    const std::int64_t id = album->id;
    auto conn = co_await core::on_elastic_pool(
        c_.pool, [this] { return c_.write_path.open_catalog_write_connection(); });
    if (!conn) co_return std::unexpected(conn.error());
    // The connection opened above stays with the job across the mirror request and is used again
    // for the update. Capturing it by reference holds because each pool call is awaited before the
    // frame moves on.
    auto names = co_await core::on_elastic_pool(c_.pool, [&] { return read_album_names(*conn, id); });
    if (!names) co_return std::unexpected(names.error());
    auto candidates =
        co_await mirror_search("releases",
                               fmt::format("release:\"{}\" AND artist:\"{}\"", lucene_quoted(names->title),
                                           lucene_quoted(names->artist)),
                               kSearchLimit);
    if (!candidates) co_return std::unexpected(candidates.error());
    auto best = best_release_match(names->title, names->artist, *candidates);
    if (!best) co_return core::fail("no album match");
    const auto release_id = first_trimmed_string(best->candidate, {"id", "mbid"}).value_or("");
    const auto now = now_rfc3339();
    // Both conditions must hold to go on: a score of 95 with an id that is not a UUID ends here as
    // well. An id missing under both keys arrives as empty text and meets the same check.
    if (best->score < kMirrorThreshold || !looks_like_uuid(release_id)) {
        auto st = co_await core::on_elastic_pool(
            c_.pool, [&] { return c_.queue.mark_enrichment_terminal(*album, "no_match"); });
        if (!st) co_return std::unexpected(st.error());
        co_return core::Json{
            {"job_type", "enrich_album"}, {"album_id", id}, {"mbid_found", false}, {"score", best->score}};
    }
    const auto& cand = best->candidate;
    std::optional<std::string> label;
    // Either spelling of the key is accepted, and only the first entry is read when a release
    // lists several labels. An empty array is caught before the index is used.
    if (auto* info = member_or(cand, "label-info", "label_info"); info && info->is_array() && !info->empty())
        label = object_name((*info)[0], "label");
    const auto country = first_trimmed_string(cand, {"country"});
    const auto date = first_trimmed_string(cand, {"date"});
    const auto year = date ? year_from_date(*date) : std::nullopt;
    // Label, country and release date take the found value, or keep the stored one when nothing
    // was found. The year is only filled in: with 1999 stored and a found date of 2011-05-01, the
    // release date becomes 2011-05-01 and the year stays 1999. A row edited by the user keeps its
    // year even when that is NULL.
    auto updated = co_await core::on_elastic_pool(c_.pool, [&]() -> core::Status {
        auto r = conn->execute(
            "UPDATE albums SET musicbrainz_release_id = ?1, label = COALESCE(?2, label), country = "
            "COALESCE(?3, "
            "country), release_date = COALESCE(?4, release_date), year = CASE WHEN COALESCE(user_edited, 0) "
            "= 1 "
            "THEN year WHEN year IS NOT NULL THEN year ELSE ?5 END, enrichment_attempted_at = ?6, updated_at "
            "= ?6 "
            "WHERE id = ?7",
            {release_id, opt_value(label), opt_value(country), opt_value(date), opt_value(year), now, id});
        if (!r) return engine::db::fail_step("album enrich update", r.error());
        // Nothing after this point may use the connection. The follow-up is enqueued only when the
        // update went through, and an error from the queue becomes the error of the whole job.
        conn->close();
        return c_.queue.enqueue_album_enrichment(id);
    });
    if (!updated) co_return std::unexpected(updated.error());
    co_return core::Json{{"job_type", "enrich_album"},
                         {"album_id", id},
                         {"mbid_found", true},
                         {"score", best->score},
                         {"musicbrainz_release_id", release_id}};
}

// Works like the album lookup, but holds no connection during the request: reading and writing are
// two separate admitted operations of the queue. The stored name is sent as it is, without the
// quoted field syntax of the album query.
asio::awaitable<EnrichmentOutcome> EnrichmentJobs::enrich_artist_job(std::string key) {
    auto artist = entity_of(key, Kind::Artist);
    if (!artist) co_return core::fail(fmt::format("invalid artist entity key: {}", key));
    const std::int64_t id = artist->id;
    auto loaded =
        co_await core::on_elastic_pool(c_.pool, [&] { return load_artist(id, "enrich_artist_lookup"); });
    if (!loaded) co_return std::unexpected(loaded.error());
    const std::string name = std::move(loaded->first);
    auto candidates = co_await mirror_search("artists", name, kSearchLimit);
    if (!candidates) co_return std::unexpected(candidates.error());
    auto best = best_artist_match(name, *candidates);
    if (!best) co_return core::fail("no artist match");
    // Here "mbid" is preferred over "id", the reverse of the album job. The order matters when a
    // candidate carries both.
    const auto mbid = first_trimmed_string(best->candidate, {"mbid", "id"}).value_or("");
    const auto now = now_rfc3339();
    if (best->score < kMirrorThreshold || !looks_like_uuid(mbid)) {
        auto st = co_await core::on_elastic_pool(
            c_.pool, [&] { return c_.queue.mark_enrichment_terminal(*artist, "no_match"); });
        if (!st) co_return std::unexpected(st.error());
        co_return core::Json{
            {"job_type", "enrich_artist"}, {"artist_id", id}, {"mbid_found", false}, {"score", best->score}};
    }
    const auto& cand = best->candidate;
    // Falls back from the sort name in either spelling to the candidate's name and then to the
    // stored name, so the update has a text to bind in each case.
    const auto sort_name = first_trimmed_string(cand, {"sort_name", "sort-name"})
                               .or_else([&] { return first_trimmed_string(cand, {"name"}); })
                               .value_or(name);
    const auto area = object_name(cand, "area");
    // The area name stands in for whatever is missing. With area "Norway", no country and begin
    // area "Bergen", the row gets "Norway" and "Bergen"; without a begin area it gets "Norway"
    // twice.
    const auto country = first_trimmed_string(cand, {"country"}).or_else([&] { return area; });
    std::optional<std::string> begin_area;
    if (auto* begin = member_or(cand, "begin-area", "begin_area"))
        begin_area = first_trimmed_string(*begin, {"name"});
    if (!begin_area) begin_area = area;
    auto updated = co_await core::on_elastic_pool(c_.pool, [&]() -> core::Status {
        // The enqueue below stays outside this admitted write, so the queue is entered again only
        // after the write has returned. The Wikipedia job needs the id stored here, which is why
        // the update comes first.
        auto st = c_.queue.run_admitted("enrich_artist_update", [&](Database& conn) -> core::Status {
            auto r = conn.execute(
                "UPDATE artists SET musicbrainz_id = ?1, sort_name = CASE WHEN COALESCE(user_edited, 0) = 1 "
                "THEN sort_name ELSE ?2 END, country = ?3, begin_area = ?4, enrichment_attempted_at = ?5, "
                "updated_at = ?5 WHERE id = ?6",
                {mbid, sort_name, opt_value(country), opt_value(begin_area), now, id});
            if (!r) return engine::db::fail_step("artist enrich update", r.error());
            return {};
        });
        if (!st) return st;
        return c_.queue.enqueue_artist_wiki(id);
    });
    if (!updated) co_return std::unexpected(updated.error());
    co_return core::Json{{"job_type", "enrich_artist"},
                         {"artist_id", id},
                         {"mbid_found", true},
                         {"score", best->score},
                         {"musicbrainz_id", mbid}};
}

// Fills label, genre, release date and year from the streaming service's album search. Unlike the
// mirror jobs it also settles an album for which no candidate was found, and it records service
// failures itself instead of returning them as errors.
asio::awaitable<EnrichmentOutcome> EnrichmentJobs::enrich_album_qobuz_job(std::string key) {
    auto album = entity_of(key, Kind::Album);
    if (!album) co_return core::fail(fmt::format("invalid album entity key: {}", key));
    const std::int64_t id = album->id;
    // The application id is the service's key: without one (the shipped
    // default) nothing is sent, and the job settles without charging the
    // album a failure of its budget.
    if (settings_.streaming_app_id.empty())
        co_return core::Json{{"job_type", "enrich_album_qobuz"},
                             {"album_id", id},
                             {"qobuz_match", false},
                             {"reason", "app_id_not_configured"}};
    auto conn = co_await core::on_elastic_pool(
        c_.pool, [this] { return c_.write_path.open_catalog_write_connection(); });
    if (!conn) co_return std::unexpected(conn.error());
    auto names = co_await core::on_elastic_pool(c_.pool, [&] { return read_album_names(*conn, id); });
    if (!names) co_return std::unexpected(names.error());
    // Shared by service failures, which pass 0, and by weak matches. The data does not tell the
    // two apart; the difference lies in what was given to the queue before.
    const auto no_match = [&](std::uint32_t score) {
        return core::Json{
            {"job_type", "enrich_album_qobuz"}, {"album_id", id}, {"qobuz_match", false}, {"score", score}};
    };
    auto req = enrichment_request(
        EnrichmentRequestKind::StreamingSearch,
        fmt::format("{}?query={}&type=albums&limit=5&app_id={}", settings_.streaming_endpoint,
                    enrichment_query_escape(names->title + " " + names->artist), settings_.streaming_app_id),
        settings_.site_host);
    req.ca_file = settings_.ca_file;
    req.cancelled = cancelled_;
    req.timeout = settings_.request_timeout;
    // The retry helper gets a function, not a running request, because an awaitable can be awaited
    // only once. Each call starts a new request from the same req, which must stay unchanged until
    // the helper returns.
    auto answer =
        co_await c_.pacer.provider_request_retry([&]() -> asio::awaitable<core::Result<core::HttpResponse>> {
            co_return co_await core::on_elastic_pool(c_.pool, [&req] { return core::http_request(req); });
        });
    // After the chain below either failure is set or body holds the parsed answer. The parse sits
    // in the chain's condition so that its result is still in scope in the last branch.
    std::optional<std::string> failure;
    core::Json body;
    if (!answer) {
        VLOG_WARN(kTarget, "[enrichment] qobuz search for album {}: {}", id, answer.error().message);
        failure = answer.error().message;
    } else if (answer->status < 200 || answer->status > 299) {
        VLOG_WARN(kTarget, "[enrichment] qobuz HTTP {} for album {}", answer->status, id);
        failure = fmt::format("qobuz HTTP {}", answer->status);
    } else if (auto parsed = core::response_json(*answer); !parsed) {
        VLOG_WARN(kTarget, "[enrichment] qobuz JSON for album {}: {}", id, parsed.error().message);
        failure = fmt::format("qobuz JSON: {}", parsed.error().message);
    } else {
        body = std::move(*parsed);
    }
    // The failure is recorded here and the job then returns data, not an error. Returning an error
    // as well would make run_enrichment_job record the same failure a second time.
    if (failure) {
        auto st = co_await core::on_elastic_pool(
            c_.pool, [&] { return c_.queue.record_enrichment_failure(*album, *failure); });
        if (!st) co_return std::unexpected(st.error());
        co_return no_match(0);
    }
    auto best = best_streaming_album_match(names->title, names->artist, streaming_album_items(body));
    // The service answered, so both cases are final and cost no failure. A best score of 84 gives
    // "qobuz_score_too_low" and is reported; no candidate gives "no_qobuz_match" with score 0.
    if (!best || best->score < kStreamingThreshold) {
        const auto reason = best ? "qobuz_score_too_low" : "no_qobuz_match";
        auto st = co_await core::on_elastic_pool(
            c_.pool, [&] { return c_.queue.mark_enrichment_terminal(*album, reason); });
        if (!st) co_return std::unexpected(st.error());
        co_return no_match(best ? best->score : 0);
    }
    const auto& item = best->candidate;
    const auto label = object_name(item, "label");
    const auto genre = object_name(item, "genre");
    // The original release date goes before the streaming date, and the year is derived from
    // whichever was taken.
    const auto date = first_trimmed_string(item, {"release_date_original", "release_date_stream"});
    const auto year = date ? year_from_date(*date) : std::nullopt;
    const auto now = now_rfc3339();
    // Genre and year only fill gaps, and not in a row edited by the user. A stored genre of blanks
    // counts as a gap, since it is trimmed before the comparison. The time of the attempt is
    // stamped even when no other column changes.
    auto updated = co_await core::on_elastic_pool(c_.pool, [&]() -> core::Status {
        auto r = conn->execute(
            "UPDATE albums SET label = COALESCE(?1, label), genre = CASE WHEN COALESCE(user_edited, 0) = 1 "
            "THEN "
            "genre WHEN genre IS NOT NULL AND TRIM(genre) <> '' THEN genre ELSE ?2 END, release_date = "
            "COALESCE(?3, release_date), year = CASE WHEN COALESCE(user_edited, 0) = 1 THEN year WHEN year "
            "IS "
            "NOT NULL THEN year ELSE ?4 END, enrichment_attempted_at = ?5, updated_at = ?5 WHERE id = ?6",
            {opt_value(label), opt_value(genre), opt_value(date), opt_value(year), now, id});
        if (!r) return engine::db::fail_step("album qobuz update", r.error());
        return {};
    });
    if (!updated) co_return std::unexpected(updated.error());
    co_return core::Json{
        {"job_type", "enrich_album_qobuz"}, {"album_id", id}, {"qobuz_match", true}, {"score", best->score}};
}

// Returns the name and the stored MusicBrainz id, which may be absent. It blocks, so both callers
// run it on the pool. The row is moved out through the captured variable because the admitted
// function can return only a status, and a missing row is an error.
core::Result<std::pair<std::string, std::optional<std::string>>> EnrichmentJobs::load_artist(
    std::int64_t artist_id, std::string_view operation) {
    std::pair<std::string, std::optional<std::string>> out;
    auto st = c_.queue.run_admitted(operation, [&](Database& conn) -> core::Status {
        auto s = conn.prepare("SELECT name, musicbrainz_id FROM artists WHERE id = ?1");
        if (!s) return engine::db::fail_step("artist lookup", s.error());
        if (auto b = s->bind(1, artist_id); !b) return engine::db::fail_step("artist lookup", b.error());
        auto found = one_row(*s, [](auto& row) { return std::pair{row.text(0), row.opt_text(1)}; });
        if (!found) return engine::db::fail_step("artist lookup", found.error());
        if (!*found) return engine::db::fail_step("artist lookup", engine::db::no_rows_error());
        out = std::move(**found);
        return {};
    });
    if (!st) return std::unexpected(st.error());
    return out;
}

asio::awaitable<EnrichmentOutcome> EnrichmentJobs::enrich_artist_wiki_job(std::string key) {
    auto artist = entity_of(key, Kind::Artist);
    if (!artist) co_return core::fail(fmt::format("invalid artist entity key: {}", key));
    const std::int64_t id = artist->id;
    auto loaded =
        co_await core::on_elastic_pool(c_.pool, [&] { return load_artist(id, "enrich_artist_wiki_lookup"); });
    if (!loaded) co_return std::unexpected(loaded.error());
    const std::string name = loaded->first;
    const std::optional<std::string> stored_mbid = loaded->second;
    // A coroutine lambda that refers to the job's locals. It has to be awaited while this frame is
    // alive, as each use below does at once.
    auto terminal = [&]() -> asio::awaitable<core::Status> {
        co_return co_await core::on_elastic_pool(
            c_.pool, [&] { return c_.queue.mark_enrichment_terminal(*artist, "no_match"); });
    };
    // Without a valid id the artist was not matched, so no page is requested under the bare name
    // and the artist is settled.
    if (!stored_mbid || !looks_like_uuid(*stored_mbid)) {
        if (auto st = co_await terminal(); !st) co_return std::unexpected(st.error());
        co_return core::Json{{"job_type", "enrich_artist_wiki"},
                             {"artist_id", id},
                             {"wiki_found", false},
                             {"domain_valid", false},
                             {"reason", "no_musicbrainz_id"}};
    }
    const std::string mbid = *stored_mbid;
    // The flag tells whether the page was judged to be about a musician. It is true here only when
    // the description passed but the extract was blank; a 404 or a service failure reports false.
    const auto not_found = [&](bool domain_valid) {
        return core::Json{{"job_type", "enrich_artist_wiki"},
                          {"artist_id", id},
                          {"mbid", mbid},
                          {"wiki_found", false},
                          {"domain_valid", domain_valid}};
    };
    // Page titles are written with underscores: " Miles Davis " becomes "Miles_Davis". Trimming
    // comes first, or the outer spaces would turn into underscores too. Escaping follows, for the
    // characters that have a meaning in a URL.
    std::string title(core::trim_unicode(name));
    for (char& c : title)
        if (c == ' ') c = '_';
    const auto url = settings_.wiki_endpoint + "/" + enrichment_query_escape(title);
    if (!url.starts_with(settings_.wiki_endpoint + "/"))
        co_return core::fail(
            fmt::format("wikipedia enrichment must use the English Wikipedia REST API ({}); refused URL {}",
                        settings_.wiki_endpoint, url));
    auto req = enrichment_request(EnrichmentRequestKind::WikipediaSummary, url, settings_.site_host);
    req.ca_file = settings_.ca_file;
    req.cancelled = cancelled_;
    req.timeout = settings_.request_timeout;
    auto answer =
        co_await c_.pacer.provider_request_retry([&]() -> asio::awaitable<core::Result<core::HttpResponse>> {
            co_return co_await core::on_elastic_pool(c_.pool, [&req] { return core::http_request(req); });
        });
    // A service that fails or answers nonsense counts against the failure
    // budget; only an answer about the page itself settles the artist.
    std::optional<std::string> failure;
    core::Json body;
    if (!answer) {
        VLOG_WARN(kTarget, "[enrichment] wiki HTTP for artist {}: {}", id, answer.error().message);
        failure = answer.error().message;
    } else if (answer->status == 404) {
        // This case has to stand before the general status check, which would also catch 404 and
        // charge a failure. A missing page is an answer about the artist, so it is final.
        if (auto st = co_await terminal(); !st) co_return std::unexpected(st.error());
        co_return not_found(false);
    } else if (answer->status < 200 || answer->status > 299) {
        VLOG_WARN(kTarget, "[enrichment] wiki HTTP {} for artist {}", answer->status, id);
        failure = fmt::format("wiki HTTP {}", answer->status);
    } else if (auto parsed = core::response_json(*answer); !parsed) {
        VLOG_WARN(kTarget, "[enrichment] wiki JSON for artist {}: {}", id, parsed.error().message);
        failure = fmt::format("wiki JSON: {}", parsed.error().message);
    } else if (auto shape = wiki_shape_error(*parsed)) {
        VLOG_WARN(kTarget, "[enrichment] wiki JSON for artist {}: {}", id, *shape);
        failure = fmt::format("wiki JSON: {}", *shape);
    } else {
        body = std::move(*parsed);
    }
    if (failure) {
        auto st = co_await core::on_elastic_pool(
            c_.pool, [&] { return c_.queue.record_enrichment_failure(*artist, *failure); });
        if (!st) co_return std::unexpected(st.error());
        co_return not_found(false);
    }
    // A disambiguation page is refused whatever its description says, since it covers several
    // subjects. A page without a "type" is judged by the description alone.
    const bool musician = string_member(body, "type") != "disambiguation" &&
                          is_musician_description(string_member(body, "description"));
    const std::string extract(core::trim_unicode(string_member(body, "extract")));
    // Both cases are final. A page with the right description but only blanks as extract ends here
    // too, so the update below has real text to store.
    if (!musician || extract.empty()) {
        if (auto st = co_await terminal(); !st) co_return std::unexpected(st.error());
        co_return not_found(musician);
    }
    const auto now = now_rfc3339();
    auto updated = co_await core::on_elastic_pool(c_.pool, [&] {
        // A biography that is already there, or a row edited by the user, keeps its text. The
        // attempt time is stamped all the same, and the job reports the page as found in either
        // case.
        return c_.queue.run_admitted("enrich_artist_wiki_update", [&](Database& conn) -> core::Status {
            auto r = conn.execute(
                "UPDATE artists SET biography = CASE WHEN COALESCE(user_edited, 0) = 1 THEN biography WHEN "
                "biography IS NOT NULL AND TRIM(biography) <> '' THEN biography ELSE ?1 END, "
                "enrichment_attempted_at = ?2, updated_at = ?2 WHERE id = ?3",
                {extract, now, id});
            if (!r) return engine::db::fail_step("artist wiki update", r.error());
            return {};
        });
    });
    if (!updated) co_return std::unexpected(updated.error());
    co_return core::Json{{"job_type", "enrich_artist_wiki"},
                         {"artist_id", id},
                         {"mbid", mbid},
                         {"wiki_found", true},
                         {"domain_valid", true}};
}

// Looks for a front cover by the stored release id. It goes from the cheapest check to the
// dearest: local art, stored id, a HEAD request, the portrait check, and only then the image
// itself. Once the address is stored, the job reports success even if the image cannot be fetched.
asio::awaitable<EnrichmentOutcome> EnrichmentJobs::enrich_album_art_job(std::string key) {
    auto album = entity_of(key, Kind::Album);
    if (!album) co_return core::fail(fmt::format("invalid album entity key: {}", key));
    const std::int64_t id = album->id;
    // The optional members are left out of the JSON when they are not given; they do not appear as
    // null.
    auto outcome = [id](std::optional<std::string> mbid, bool found, std::optional<std::string> reason) {
        core::Json o{{"job_type", "enrich_album_art"}, {"album_id", id}, {"art_found", found}};
        if (mbid) o["mbid"] = *mbid;
        if (reason) o["reason"] = *reason;
        return o;
    };
    auto conn = co_await core::on_elastic_pool(
        c_.pool, [this] { return c_.write_path.open_catalog_write_connection(); });
    if (!conn) co_return std::unexpected(conn.error());
    auto local =
        co_await core::on_elastic_pool(c_.pool, [&] { return local_art_exists_for_album(*conn, id); });
    if (!local) co_return std::unexpected(local.error());
    // Ends without a request and without marking the album, so the queue's record of it is not
    // changed by this exit.
    if (*local) co_return outcome(std::nullopt, false, "local_art_present");
    // Two kinds of absence are kept apart. A missing row is an error; a row whose column is NULL
    // comes back as an empty optional and is settled below as having no release id.
    auto stored = co_await core::on_elastic_pool(c_.pool, [&]() -> core::Result<std::optional<std::string>> {
        auto s = conn->prepare("SELECT musicbrainz_release_id FROM albums WHERE id = ?1");
        if (!s) return engine::db::fail_step("album lookup", s.error());
        if (auto b = s->bind(1, id); !b) return engine::db::fail_step("album lookup", b.error());
        auto found = one_row(*s, [](auto& row) { return row.opt_text(0); });
        if (!found) return engine::db::fail_step("album lookup", found.error());
        if (!*found) return engine::db::fail_step("album lookup", engine::db::no_rows_error());
        return std::move(**found);
    });
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored || !looks_like_uuid(**stored)) {
        auto st = co_await core::on_elastic_pool(
            c_.pool, [&] { return c_.queue.mark_enrichment_terminal(*album, "no_musicbrainz_release_id"); });
        if (!st) co_return std::unexpected(st.error());
        co_return outcome(std::nullopt, false, "no_musicbrainz_release_id");
    }
    const std::string mbid = **stored;
    auto req = enrichment_request(
        EnrichmentRequestKind::CoverArchive,
        // The stored id goes into the path escaped: it is outside data.
        fmt::format("{}/{}/front-250", settings_.cover_archive_endpoint, enrichment_query_escape(mbid)),
        settings_.site_host);
    // Asks only whether the cover exists and where it ends up, without loading the image, which
    // may turn out not to be needed.
    req.method = "HEAD";
    req.ca_file = settings_.ca_file;
    req.cancelled = cancelled_;
    req.timeout = settings_.request_timeout;
    auto answer =
        co_await c_.pacer.provider_request_retry([&]() -> asio::awaitable<core::Result<core::HttpResponse>> {
            co_return co_await core::on_elastic_pool(c_.pool, [&req] { return core::http_request(req); });
        });
    // Takes the text by reference although it is a coroutine. That holds because the callers await
    // it in the same expression, which keeps even a temporary string alive until it has finished.
    // Like the other services' failures, this one is recorded here and answered with data.
    auto count_failure = [&](const std::string& text) -> asio::awaitable<EnrichmentOutcome> {
        auto st = co_await core::on_elastic_pool(
            c_.pool, [&] { return c_.queue.record_enrichment_failure(*album, text); });
        if (!st) co_return std::unexpected(st.error());
        co_return outcome(mbid, false, std::nullopt);
    };
    if (!answer) {
        VLOG_WARN(kTarget, "[enrichment] cover art HEAD for album {}: {}", id, answer.error().message);
        co_return co_await count_failure(answer.error().message);
    }
    if (answer->status == 404) {
        auto st = co_await core::on_elastic_pool(
            c_.pool, [&] { return c_.queue.mark_enrichment_terminal(*album, "cover_not_found"); });
        if (!st) co_return std::unexpected(st.error());
        co_return outcome(mbid, false, std::nullopt);
    }
    // A 307 counts as found: the archive answers with a redirect to the place where the image is
    // kept. The 404 was settled above and must stay ahead of this check, or it would be charged as
    // a failure.
    if (!(answer->status >= 200 && answer->status <= 299) && answer->status != 307) {
        VLOG_WARN(kTarget, "[enrichment] cover art HEAD {} for album {}", status_text(answer->status), id);
        co_return co_await count_failure(fmt::format("cover art HEAD {}", status_text(answer->status)));
    }
    // The address reached after redirects is preferred; the requested one is used when the answer
    // names none.
    const std::string cover_url = answer->effective_url.empty() ? req.url : answer->effective_url;
    // Checked before the update, so an address that collides with an artist portrait never reaches
    // the album row through this job.
    auto portrait = co_await core::on_elastic_pool(
        c_.pool, [&] { return artist_portrait_collision(*conn, id, cover_url); });
    if (!portrait) co_return std::unexpected(portrait.error());
    if (*portrait) {
        auto st = co_await core::on_elastic_pool(
            c_.pool, [&] { return c_.queue.mark_enrichment_terminal(*album, "artist_portrait_rejected"); });
        if (!st) co_return std::unexpected(st.error());
        co_return outcome(mbid, false, "artist_portrait_rejected");
    }
    const auto now = now_rfc3339();
    // The address is written only when the album has no embedded or folder artwork and no address
    // yet; otherwise the stored one stays. The release id is tested again in the WHERE clause
    // because the row may have changed during the request. The result tells whether such local
    // artwork exists now.
    auto recorded = co_await core::on_elastic_pool(c_.pool, [&]() -> core::Result<bool> {
        auto r = conn->execute(
            "UPDATE albums SET cover_art_url = CASE WHEN EXISTS (SELECT 1 FROM artwork aw WHERE aw.id = "
            "albums.artwork_id AND aw.source IN ('embedded', 'folder')) THEN cover_art_url WHEN "
            "cover_art_url IS "
            "NOT NULL AND TRIM(cover_art_url) != '' THEN cover_art_url ELSE ?1 END, enrichment_attempted_at "
            "= ?2, "
            "updated_at = ?2 WHERE id = ?3 AND musicbrainz_release_id IS NOT NULL AND "
            "TRIM(musicbrainz_release_id) != ''",
            {cover_url, now, id});
        if (!r) return engine::db::fail_step("album cover art update", r.error());
        auto has_local = conn->query_int(
            "SELECT EXISTS (SELECT 1 FROM albums a JOIN artwork aw ON aw.id = a.artwork_id WHERE a.id = ?1 "
            "AND "
            "aw.source IN ('embedded', 'folder'))",
            {id});
        return has_local && *has_local != 0;
    });
    if (!recorded) co_return std::unexpected(recorded.error());
    // Embedded or folder artwork takes precedence, so the image is not downloaded over it. It may
    // have been added after the first check at the top of the job.
    if (*recorded) co_return outcome(mbid, true, std::nullopt);
    auto fetched =
        co_await core::on_elastic_pool(c_.pool, [&] { return fetch_cover_bytes(cover_url, cover_fetch_); });
    // Only a warning, with no failure charged: the update has already run, and the cover counts as
    // found without its thumbnail.
    if (!fetched) {
        VLOG_WARN(kTarget, "[enrichment] cover art GET for album {} (thumbnail skipped): {}", id,
                  fetched.error().message);
        co_return outcome(mbid, true, std::nullopt);
    }
    auto saved = co_await core::on_elastic_pool(
        c_.pool, [&] { return c_.covers.save_album_cover(*conn, id, fetched->bytes, fetched->mime); });
    // Treated like a failed download: logged, with the outcome unchanged.
    if (!saved)
        VLOG_WARN(kTarget, "[enrichment] cover art persist/thumbnail for album {}: {}", id,
                  saved.error().message);
    co_return outcome(mbid, true, std::nullopt);
}

// The entity key travels in the job's file_path field. Each job coroutine takes its own copy of
// the key, while the job itself is only referenced and has to outlive the wait, which the runner's
// frame ensures. An unknown type becomes an ordinary job error.
asio::awaitable<EnrichmentOutcome> EnrichmentJobs::dispatch(const ClaimedEnrichmentJob& job) {
    const auto& key = job.file_path;
    if (job.job_type == "enrich_album") co_return co_await enrich_album_job(key);
    if (job.job_type == "enrich_artist") co_return co_await enrich_artist_job(key);
    if (job.job_type == "enrich_album_art") co_return co_await enrich_album_art_job(key);
    if (job.job_type == "enrich_artist_wiki") co_return co_await enrich_artist_wiki_job(key);
    if (job.job_type == "enrich_album_qobuz") co_return co_await enrich_album_qobuz_job(key);
    co_return core::fail(fmt::format("unknown enrichment job type: {}", job.job_type));
}

// Runs one job and closes its queue row whether it succeeded or failed; what remains of a failure
// is the record made against the entity. The returned status speaks only of the queue row, so a
// failed lookup still ends in success here.
asio::awaitable<core::Status> EnrichmentJobs::run_enrichment_job(ClaimedEnrichmentJob job) {
    // The row waits for the start-up repair after the reset.
    if (c_.writer.catalog_reset_parked()) co_return core::Status{};
    const auto started = std::chrono::steady_clock::now();
    // Reads the clock when it is called, after the row is completed, so the reported time includes
    // recording a failure and closing the row. The steady clock is not moved by changes to the
    // system time.
    auto elapsed = [started] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count());
    };
    auto outcome = co_await dispatch(job);
    core::Json data;
    if (outcome) {
        data = std::move(*outcome);
    } else {
        const auto& error = outcome.error().message;
        VLOG_WARN(kTarget, "[enrichment] {} {} failed: {}", job.job_type, job.file_path, error);
        // A key that does not parse names no entity to charge. The failure is then only logged and
        // put in the diagnostic, and the job is still completed. If the recording itself fails,
        // that is logged and does not stop the completion either.
        if (auto entity = parse_enrichment_entity_key(job.file_path)) {
            auto recorded = co_await core::on_elastic_pool(
                c_.pool, [&] { return c_.queue.record_enrichment_failure(*entity, error); });
            if (!recorded)
                VLOG_ERROR(kTarget, "[enrichment] failed to record enrichment failure for {}: {}",
                           job.file_path, recorded.error().message);
        }
        data = core::Json{{"job_type", job.job_type}, {"entity_key", job.file_path}, {"error", error}};
    }
    auto completed =
        co_await core::on_elastic_pool(c_.pool, [&] { return c_.queue.complete_enrichment_job(job.id); });
    // Without a completed row no diagnostic is written, and the caller gets the queue's error.
    if (!completed) co_return completed;
    write_enrichment_diagnostic(data, elapsed());
    co_return core::Status{};
}

}  // namespace velmora::library
