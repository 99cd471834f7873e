#pragma once
// Tag field mapping: what the tag reader found in one file becomes the tag
// fields of a staged record. Pure logic over strings; no files, no database.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tags/staged_tags.hpp"

namespace velmora::engine::tags {

class TagWarningSession;

// One tag item as the tag reader gives it: a generic key (the keys below) or
// the raw key of an item the reader does not map, and its text; a binary or
// picture value has no text.
struct TagItem {
    std::string key;
    std::optional<std::string> text;
};
using TagItems = std::vector<TagItem>;

// Generic keys (the reader's format-independent names).
namespace key {
inline constexpr std::string_view kTitle = "TITLE";
inline constexpr std::string_view kAlbum = "ALBUM";
inline constexpr std::string_view kAlbumArtist = "ALBUMARTIST";
inline constexpr std::string_view kArtist = "ARTIST";
inline constexpr std::string_view kComposer = "COMPOSER";
inline constexpr std::string_view kGenre = "GENRE";
inline constexpr std::string_view kTrackNumber = "TRACKNUMBER";
inline constexpr std::string_view kTrackTotal = "TRACKTOTAL";
inline constexpr std::string_view kDiscNumber = "DISCNUMBER";
inline constexpr std::string_view kDiscTotal = "DISCTOTAL";
inline constexpr std::string_view kYear = "YEAR";
inline constexpr std::string_view kDate = "DATE";
inline constexpr std::string_view kOriginalDate = "ORIGINALDATE";
inline constexpr std::string_view kAlbumSort = "ALBUMSORT";
inline constexpr std::string_view kMbReleaseTrackId = "MUSICBRAINZ_RELEASETRACKID";
inline constexpr std::string_view kMbAlbumId = "MUSICBRAINZ_ALBUMID";
inline constexpr std::string_view kMbReleaseGroupId = "MUSICBRAINZ_RELEASEGROUPID";
inline constexpr std::string_view kRgTrackGain = "REPLAYGAIN_TRACK_GAIN";
inline constexpr std::string_view kRgTrackPeak = "REPLAYGAIN_TRACK_PEAK";
inline constexpr std::string_view kRgAlbumGain = "REPLAYGAIN_ALBUM_GAIN";
inline constexpr std::string_view kRgAlbumPeak = "REPLAYGAIN_ALBUM_PEAK";
inline constexpr std::string_view kCompilation = "COMPILATION";
inline constexpr std::string_view kRawR128TrackGain = "R128_TRACK_GAIN";
inline constexpr std::string_view kRawTcmp = "TCMP";
// Every key above: the reader converts no other item's text.
inline constexpr std::string_view kAll[] = {kTitle,
                                            kAlbum,
                                            kAlbumArtist,
                                            kArtist,
                                            kComposer,
                                            kGenre,
                                            kTrackNumber,
                                            kTrackTotal,
                                            kDiscNumber,
                                            kDiscTotal,
                                            kYear,
                                            kDate,
                                            kOriginalDate,
                                            kAlbumSort,
                                            kMbReleaseTrackId,
                                            kMbAlbumId,
                                            kMbReleaseGroupId,
                                            kRgTrackGain,
                                            kRgTrackPeak,
                                            kRgAlbumGain,
                                            kRgAlbumPeak,
                                            kCompilation,
                                            kRawR128TrackGain,
                                            kRawTcmp};
}  // namespace key

// The text of the first item with the key; absent when there is none or the
// first such item is not text.
std::optional<std::string_view> item_text(const TagItems& tag, std::string_view k);

// Fills the tag fields of `record` (a fresh one) from `tag`. A fault midway
// keeps what was set and records a `tag_reader_parse` warning.
void parse_tag_items(StagedTrackTags& record, const TagItems& tag, const std::filesystem::path& path,
                     TagWarningSession* warnings);

std::vector<std::string> split_tag_values(std::string_view text);
std::vector<std::string> parse_genres(std::string_view text);
std::optional<std::uint32_t> read_tag_number(const TagItems& tag, std::string_view k);
std::optional<std::uint32_t> parse_tag_number_text(std::string_view text);
std::optional<double> parse_gain_value(std::optional<std::string_view> text);
bool parse_tag_flag(std::string_view text);
std::optional<std::string> trimmed_tag_text(std::optional<std::string_view> text);
std::vector<std::string> dedupe_tag_values(const std::vector<std::string>& values);
// Fills a missing title, album, performer and album artist from the path.
void apply_path_fallbacks(StagedTrackTags& record, const std::filesystem::path& path);

namespace detail {
// The upper-case keys whose items a reader hands on (the generic keys and
// their aliases), each once, in byte order: the order of TagLib's property map.
std::span<const std::string_view> read_key_names();
// The items the aliases and "a/b" numbers give, added to a reader's items.
void add_derived_items(TagItems& items);
}  // namespace detail

}  // namespace velmora::engine::tags
