#pragma once
// The tag warning session: one record per warning class for the length of a
// scan. The first warning of a class is logged at warning level, later ones
// only counted (debug lines), and a flush logs one summary line per class.
//
// Owned by the tag-reading state of the program (TagScanState); any thread
// records into it. One mutex guards the map; the flush swaps the map out and
// logs after unlocking, so readers are never held up by the summary.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::engine::tags {

inline constexpr std::string_view kTagReaderParseClass = "tag_reader_parse";
inline constexpr std::string_view kWavInvalidRiffInfoKey = "wav_invalid_riff_info_key";

struct TagWarningEntry {
    std::string first_path;
    std::string first_detail;
    std::uint32_t count = 0;
    bool logged = false;
};

class TagWarningSession {
  public:
    void record_tag_warning(std::string_view cls, std::optional<std::string_view> path,
                            std::string_view detail);
    // Logs the summary and leaves the session empty.
    void flush_tag_warning_summary();
    void reset_tag_warning_session();
    // A copy of one class's entry (for diagnostics and tests).
    std::optional<TagWarningEntry> entry(std::string_view cls) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, TagWarningEntry, std::less<>> entries_;
};

// `tag_reader_parse` when a warning the tag reader wrote mentions "ilst" or
// "id3" (any case): its text is read here, where it is received.
std::optional<std::string_view> tag_warning_class(std::string_view reader_text);

}  // namespace velmora::engine::tags
