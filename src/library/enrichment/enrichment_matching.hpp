#pragma once
// The helpers the enrichment jobs share to read outside answers and compare
// them with the catalog's names: name normalisation and scores, the choice
// of the best candidate, candidate lists and single fields taken out of JSON
// answers, the year, MusicBrainz id and musician tests, and the timestamp of
// every enrichment write. Pure functions (the timestamp reads the clock).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velmora::library {

// Now, UTC, RFC 3339 with the offset +00:00 and 0, 3, 6 or 9 fraction digits.
std::string now_rfc3339();
std::optional<std::string> first_trimmed_string(const core::Json& value,
                                                const std::vector<std::string>& keys);
std::optional<std::int32_t> year_from_date(std::string_view text);
bool looks_like_uuid(std::string_view text);
bool is_musician_description(std::string_view text);
std::vector<core::Json> mirror_result_list(const core::Json* value, std::string_view kind);
std::vector<core::Json> streaming_album_items(const core::Json& value);

std::string normalize_match_text(std::string_view text);
// 0, 80, 92 or 100.
std::uint32_t name_match_score(std::string_view a, std::string_view b);
std::uint32_t artist_credit_score(const core::Json& release, std::string_view artist);
std::uint32_t streaming_artist_score(const core::Json& item, std::string_view artist);

struct ScoredChoice {
    std::uint32_t score = 0;
    core::Json candidate;
};
std::optional<ScoredChoice> best_release_match(std::string_view title, std::string_view artist,
                                               const std::vector<core::Json>& candidates);
std::optional<ScoredChoice> best_streaming_album_match(std::string_view title, std::string_view artist,
                                                       const std::vector<core::Json>& items);
std::optional<ScoredChoice> best_artist_match(std::string_view artist,
                                              const std::vector<core::Json>& candidates);

}  // namespace velmora::library
