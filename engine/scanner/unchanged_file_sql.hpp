#pragma once
// The statements that tell what an unchanged walked file still needs: shared
// by the per-file checks and the chunk's up-front state read.
#include <string_view>

namespace velmora::engine::scanner {

// The checks an unchanged file goes through, each one SELECT of one value
// with the file id as ?1.
inline constexpr const char* kSkeletonSql =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM staged_tags WHERE file_id = ?1) THEN 0 "
    "WHEN NOT EXISTS (SELECT 1 FROM tracks WHERE file_id = ?1) THEN 1 "
    "WHEN EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = ?1 AND (t.title IS NULL OR t.title = '') "
    "AND NOT EXISTS (SELECT 1 FROM track_artists ta JOIN artists a ON a.id = ta.artist_id "
    "WHERE ta.track_id = t.id AND a.name IS NOT NULL AND trim(a.name) <> '')) THEN 1 ELSE 0 END";
inline constexpr const char* kNoArtworkSql =
    "SELECT t.album_id IS NOT NULL AND al.artwork_id IS NULL FROM files f "
    "LEFT JOIN tracks t ON t.file_id = f.id LEFT JOIN albums al ON al.id = t.album_id "
    "WHERE f.id = ?1 LIMIT 1";
// Incomplete metadata asks for a read again only of a file not read since
// its size and time were last written (a read of it as it is would give the
// same answer: a format without the field was re-read at every rescan).
#define VELMORA_UNREAD_SINCE_CHANGE(file_id)                                                                 \
    "NOT EXISTS (SELECT 1 FROM scan_jobs rj JOIN files rf ON rf.id = rj.file_id WHERE rj.file_id = " file_id \
    " AND rj.job_type = 'read_tags' AND rj.status = 'complete' AND rj.created_at >= rf.last_scanned_at)"
inline constexpr const char* kUnreadSinceChangeOfRow = VELMORA_UNREAD_SINCE_CHANGE("wf.id");
inline constexpr const char* kDsdIncompleteSql =
    "SELECT EXISTS (SELECT 1 FROM tracks WHERE file_id = ?1 AND status = 'present' AND track_number IS NULL) "
    "AND " VELMORA_UNREAD_SINCE_CHANGE("?1");
inline constexpr const char* kFlacIncompleteSql =
    "SELECT EXISTS (SELECT 1 FROM tracks WHERE file_id = ?1 AND status = 'present' "
    "AND (duration_ms IS NULL OR duration_ms = 0)) AND " VELMORA_UNREAD_SINCE_CHANGE("?1");
#undef VELMORA_UNREAD_SINCE_CHANGE
inline constexpr const char* kLacksMembershipSql =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM staged_tags WHERE file_id = ?1) THEN 0 "
    "WHEN NOT EXISTS (SELECT 1 FROM tracks WHERE file_id = ?1 AND status = 'present') THEN 1 "
    "WHEN EXISTS (SELECT 1 FROM tracks t WHERE t.file_id = ?1 AND t.status = 'present' "
    "AND (t.album_id IS NULL OR NOT EXISTS (SELECT 1 FROM albums a WHERE a.id = t.album_id "
    "AND a.status = 'present'))) THEN 1 ELSE 0 END";

// Which incomplete-metadata check a format has. Callers pick by kind, not by
// comparing the texts' addresses: a literal's address need not be the same
// in every translation unit.
enum class IncompleteCheck { None, Dsd, Flac };

inline IncompleteCheck incomplete_check(std::string_view ext) noexcept {
    if (ext == "dsf" || ext == "dff" || ext == "dsd") return IncompleteCheck::Dsd;
    if (ext == "flac") return IncompleteCheck::Flac;
    return IncompleteCheck::None;
}

inline const char* incomplete_sql(std::string_view ext) noexcept {
    switch (incomplete_check(ext)) {
        case IncompleteCheck::Dsd:
            return kDsdIncompleteSql;
        case IncompleteCheck::Flac:
            return kFlacIncompleteSql;
        case IncompleteCheck::None:
            break;
    }
    return nullptr;
}

}  // namespace velmora::engine::scanner
