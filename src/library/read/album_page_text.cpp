// The album page written straight to answer text: each object's members in
// key order (the order a JSON object of the house writer keeps), written as
// they are read; no JSON tree per row.
#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "library/read/album_page.hpp"
#include "library/read/catalog_queries.hpp"

namespace velmora::library {
namespace {

// One object written member by member straight into the answer. Callers
// give the members in byte order of their keys, the order the house
// writer's sorted objects keep, so nothing is gathered or sorted per object.
// Keys are plain ASCII names that need no escape.
class ObjectText {
  public:
    explicit ObjectText(std::string& out) : out_(out) {}
    void null(std::string_view key) { raw(key, "null"); }
    void boolean(std::string_view key, bool v) { raw(key, v ? "true" : "false"); }
    void integer(std::string_view key, std::int64_t v) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        raw(key, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    void text(std::string_view key, std::string_view v) {
        name(key);
        core::append_json_string(out_, v);
    }
    void text_or_null(std::string_view key, std::string_view v) { v.empty() ? null(key) : text(key, v); }
    void integer_or_null(std::string_view key, const std::optional<std::int64_t>& v) {
        v ? integer(key, *v) : null(key);
    }
    void raw(std::string_view key, std::string_view encoded) {
        name(key);
        out_.append(encoded);
    }
    // A member whose value the caller writes next.
    void name(std::string_view key) {
        out_.append(first_ ? "{\"" : ",\"", 2);
        first_ = false;
        out_.append(key);
        out_.append("\":", 2);
    }
    // Closes the object; an object with no member is written as "{}".
    void close() {
        if (first_) out_.push_back('{');
        out_.push_back('}');
    }

  private:
    std::string& out_;
    bool first_ = true;
};

// An album's folder as encoded JSON; an album and its lone version share
// one path, so the last one is kept.
class FolderText {
  public:
    const std::string& of(std::string_view path) {
        if (!encoded_.empty() && path == path_) return encoded_;
        path_.assign(path);
        encoded_.clear();
        if (auto folder = album_folder_text(path_))
            core::append_json_string(encoded_, *folder);
        else
            encoded_ = "null";
        return encoded_;
    }

  private:
    std::string path_, encoded_;
};

bool is_lower_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// One version object: the row itself when it stands alone, else each member.
struct VersionFields {
    std::string_view id;
    std::int64_t row_id, track_count;
    const std::optional<std::int64_t>&year, &bit_depth, &sample_rate;
    std::string_view sample_file_path, format, musicbrainz_release_id, cover_art_thumb_hash;
    bool is_primary;
};

void write_version(std::string& out, FolderText& folder, const VersionFields& v) {
    ObjectText o(out);
    o.integer_or_null("bit_depth", v.bit_depth);
    o.text_or_null("cover_art_thumb_hash", v.cover_art_thumb_hash);
    o.text_or_null("format", v.format);
    o.text("id", v.id);
    o.boolean("is_primary", v.is_primary);
    o.raw("library_folder_path", folder.of(v.sample_file_path));
    o.text_or_null("musicbrainz_release_id", v.musicbrainz_release_id);
    o.integer("row_id", v.row_id);
    o.integer_or_null("sample_rate", v.sample_rate);
    o.integer("track_count", v.track_count);
    o.integer_or_null("year", v.year);
    o.close();
}

void write_versions(std::string& out, FolderText& folder, const AlbumPage& page, std::size_t i) {
    const OverviewRow& r = page.rows[i];
    const std::string& id = page.ids[i];
    out.push_back('[');
    if (page.versions[i].empty())
        write_version(out, folder,
                      {id, r.id, r.track_count, r.year, r.bit_depth, r.sample_rate, r.sample_file_path,
                       r.format, "", r.cover_art_thumb_hash, true});
    bool first = true;
    for (const VersionRow* v : page.versions[i]) {
        if (!first) out.push_back(',');
        first = false;
        auto it = page.merged.find(v->row_id);
        write_version(
            out, folder,
            {it == page.merged.end() ? std::string_view(id) : std::string_view(it->second), v->row_id,
             v->track_count, v->year, v->bit_depth, v->sample_rate, v->sample_file_path, v->format,
             v->musicbrainz_release_id, v->cover_art_thumb_hash, v->row_id == v->canonical_id});
    }
    out.push_back(']');
}

void write_album(std::string& out, FolderText& folder, const AlbumPage& page, std::size_t i,
                 const std::string& machine_id, const AlbumPageStamp& stamp) {
    const OverviewRow& r = page.rows[i];
    const std::string& id = page.ids[i];
    ObjectText o(out);
    o.text("album_key", id);
    o.text("artist_name", r.artist_name);
    o.text("artwork_source", r.artwork_source);
    o.integer_or_null("bit_depth", r.bit_depth);
    o.text_or_null("cover_art_thumb_hash", r.cover_art_thumb_hash);
    if (r.cover_art_url.empty() && stamp.cover_base && is_lower_hex64(r.embedded_cover_hash))
        o.text("cover_art_url", fmt::format("{}/cover/{}", *stamp.cover_base, r.embedded_cover_hash));
    else
        o.text_or_null("cover_art_url", r.cover_art_url);
    o.text("created_at", r.created_at);
    o.text_or_null("embedded_cover_hash", r.embedded_cover_hash);
    o.text_or_null("enrichment_attempted_at", r.enrichment_attempted_at);
    o.text_or_null("external_cover_hash", r.external_cover_hash);
    o.text_or_null("folder_cover_hash", r.folder_cover_hash);
    o.text_or_null("format", r.format);
    o.text_or_null("genre", r.genre);
    o.text("id", id);
    o.raw("library_folder_path", folder.of(r.sample_file_path));
    o.text("machine_id", machine_id.empty() ? stamp.machine_id : machine_id);
    o.text_or_null("sample_file_path", r.sample_file_path);
    o.integer_or_null("sample_rate", r.sample_rate);
    o.null("source_id");
    o.text("title", r.title);
    o.integer("total_duration", r.total_duration);
    o.integer("track_count", r.track_count);
    o.text("updated_at", r.updated_at);
    o.integer("version_count",
              static_cast<std::int64_t>(page.versions[i].empty() ? 1 : page.versions[i].size()));
    o.name("versions");
    write_versions(out, folder, page, i);
    o.text("winning_source", r.artwork_source);
    o.integer_or_null("year", r.year);
    o.close();
}

// The page's albums as a JSON array: the kept objects as they stand, or
// each row written (and kept when the page may be).
void write_rows(std::string& out, const AlbumPage& page, const std::string& machine_id,
                const AlbumPageStamp& stamp) {
    out.push_back('[');
    if (!page.kept.empty()) {
        for (std::size_t i = 0; i < page.kept.size(); ++i) {
            if (i) out.push_back(',');
            out.append(page.kept[i]->text);
        }
        out.push_back(']');
        return;
    }
    const bool keep =
        page.keepable && stamp.kept && stamp.generation && stamp.kept->keeps_texts(*stamp.generation);
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // each object's place in `out`
    if (keep) spans.reserve(page.rows.size());
    FolderText folder;
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
        if (i) out.push_back(',');
        const std::size_t at = out.size();
        write_album(out, folder, page, i, machine_id, stamp);
        if (keep) spans.emplace_back(at, out.size() - at);
    }
    out.push_back(']');
    if (!keep) return;
    std::vector<WrittenAlbum> written;
    written.reserve(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i)
        written.push_back({page.rows[i].id, std::string_view(out).substr(spans[i].first, spans[i].second),
                           page.rows[i].artwork_source});
    stamp.kept->keep_album_texts(
        *stamp.generation,
        album_text_stamp(machine_id.empty() ? stamp.machine_id : machine_id, stamp.cover_base), written);
}

}  // namespace

std::string album_text_stamp(const std::string& machine_id, const std::optional<std::string>& cover_base) {
    // Length first: no machine identifier and base run into another pair.
    return fmt::format("{}:{}{}{}", machine_id.size(), machine_id, cover_base ? "|" : "#",
                       cover_base.value_or(""));
}

std::string write_album_page_text(const AlbumPage& page, const std::string& local_machine_id,
                                  const AlbumPageStamp& stamp, const core::Json& top) {
    // The other members in key order, the rows at "albums" and "items":
    // written once, straight into the answer, and copied for the second.
    core::Json members = top;
    members["albums"] = nullptr;
    members["items"] = nullptr;
    std::size_t rows_bytes = 0;
    for (const auto& k : page.kept) rows_bytes += k->text.size() + 1;
    std::string out;
    out.reserve(page.kept.empty() ? page.rows.size() * 2048 + 512 : 2 * rows_bytes + 512);
    out.push_back('{');
    std::size_t rows_at = 0, rows_size = 0;
    bool first = true;
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        core::append_json_string(out, it.key());
        out.push_back(':');
        if (it.key() != "albums" && it.key() != "items") {
            core::append_json_compact(out, it.value());
        } else if (rows_size) {
            // Grown to fit before the copy: the source must not move while it is read.
            if (out.capacity() < out.size() + rows_size) out.reserve(out.size() + rows_size + 512);
            out.append(out, rows_at, rows_size);
        } else {
            rows_at = out.size();
            write_rows(out, page, local_machine_id, stamp);
            rows_size = out.size() - rows_at;
        }
    }
    out.push_back('}');
    // A kept answer holds no more than it says.
    if (out.capacity() > out.size() + out.size() / 4 + 4096) out.shrink_to_fit();
    return out;
}

}  // namespace velmora::library
