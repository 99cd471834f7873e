/*
 * Builds the SQL expressions that label a track's format and artist, and turns column values into
 * JSON in which empty text or a missing integer reads as null.
 */
#include "library/read/track_fields.hpp"

namespace velmora::library {

namespace {
constexpr const char* kFormatChain =
    "LOWER(TRIM(COALESCE(NULLIF(TRIM(f.extension), ''), NULLIF(TRIM(t.container), ''), "
    "NULLIF(TRIM(t.codec), ''), '')))";
}

// A blank extension falls through to the container: a NULL extension with container 'AIFC' gives
// 'aiff', whatever the codec.
const std::string kFormatLabelExpr = std::string("CASE ") + kFormatChain +
                                     " WHEN 'aif' THEN 'aiff' WHEN 'aifc' THEN 'aiff' ELSE " + kFormatChain +
                                     " END";

const std::string kPerformerArtistExpr =
    "COALESCE(NULLIF((SELECT GROUP_CONCAT(DISTINCT arp.name) FROM track_artists tap "
    "INNER JOIN artists arp ON arp.id = tap.artist_id WHERE tap.track_id = t.id AND tap.role = 'performer'), "
    "''), "
    "ar.name, '')";

const std::string& MachineIdOnce::get() {
    // An empty id is kept too, so the source is not asked again.
    if (!value_) value_ = source_.get_or_create_machine_id();
    return *value_;
}

core::Json machine_id_value(std::string_view text, MachineIdOnce& local) {
    if (!text.empty()) return std::string(text);
    const auto& id = local.get();
    if (id.empty()) return nullptr;
    return id;
}

core::Json text_or_null(const std::string& s) {
    if (s.empty()) return nullptr;
    return s;
}

core::Json int_or_null(const std::optional<std::int64_t>& v) {
    if (!v) return nullptr;
    return *v;
}

}  // namespace velmora::library
