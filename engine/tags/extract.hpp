#pragma once
// Track metadata extraction: one audio file to one staged record. Tags come
// from TagLib (format chosen by extension), technical facts of MP3, FLAC,
// AIFF and WAV from our header probes, DSD files from our DSD reader, and the
// lenient readers rescue WAV files with malformed INFO lists and files whose
// ID3 text frames do not decode. Reads only; no catalog, no lock.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/db/library_error.hpp"
#include "engine/jobs/tag_read_codes.hpp"
#include "engine/scanner/file_status.hpp"
#include "engine/tags/embedded_pictures.hpp"
#include "engine/tags/staged_tags.hpp"

namespace velmora::engine::tags {

class TagWarningSession;

inline constexpr const char* kTagReaderName = "TagLib";
// A file with no audio to play: no frame, or (WAV) no data chunk or no plausible format.
inline constexpr const char* kNoAudioFrames = "no decodable audio frame";
inline constexpr const char* kDsdUnreadable = "could not read DSD metadata (invalid or unsupported DSD file)";

db::LibResult<StagedTrackTags> extract_track_metadata(const std::filesystem::path& path,
                                                      TagWarningSession* warnings);

// One tag read and, when `picture_cap` is given, the pictures of the file's
// tags from the same open (`embedded_pictures`). Pictures stay unread (none)
// when the file was not read through TagLib (DSD, the lenient readers).
struct TagRead {
    StagedTrackTags tags;
    std::optional<std::vector<EmbeddedPicture>> pictures;
};
// An audio file opened for its tag read, with its status from that open
// (the read's one stat of it): what the status says is what the read
// reads. Closes the file when it goes.
class TagReadFile {
  public:
    TagReadFile() = default;
    // Takes `fd` (-1: a regular file the read could not open).
    TagReadFile(std::filesystem::path native, int fd, const scanner::FileStatus& status) noexcept
        : path_(std::move(native)), fd_(fd), status_(status) {}
    ~TagReadFile();
    TagReadFile(TagReadFile&& o) noexcept;
    TagReadFile& operator=(TagReadFile&& o) noexcept;

    // The name it was opened by.
    const std::filesystem::path& path() const noexcept { return path_; }
    int descriptor() const noexcept { return fd_; }
    const scanner::FileStatus& status() const noexcept { return status_; }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    scanner::FileStatus status_;
};

// `prepared`: the file as prepare_tag_read_path already opened it, so that
// it is neither opened nor checked twice.
db::LibResult<TagRead> read_track(const std::filesystem::path& path, TagWarningSession* warnings,
                                  std::optional<std::size_t> picture_cap,
                                  const TagReadFile* prepared = nullptr);
// read_track without the direct FLAC road: every file through TagLib, which
// that road must agree with.
db::LibResult<TagRead> read_track_through_taglib(const std::filesystem::path& path,
                                                 TagWarningSession* warnings,
                                                 std::optional<std::size_t> picture_cap);
// The path as given (no resolving), opened without waiting and checked by
// the open's status to be a regular file; errors as the read-tags job
// reports them.
db::LibResult<TagReadFile> prepare_tag_read_path(const std::filesystem::path& path);
std::string panic_payload_text(const std::exception_ptr& e);

db::LibraryError tag_read_error(const std::filesystem::path& path, std::string message);
db::LibraryError tag_read_error(const std::filesystem::path& path, std::string message, std::string code);

// The codes of tag read failures that a lenient reader takes over.
inline constexpr std::string_view kWavStructureCode = "wav_structure";
inline constexpr std::string_view kTagTextDecodingCode = "tag_text_decoding";
inline constexpr std::string_view kTagInvalidCharactersCode = "tag_invalid_characters";
// The code of a kNoAudioFrames failure: the read-tags job rescues no such file.
using jobs::kNoAudioFramesCode;
// The code of a text the tag library (or what it threw) gave: read once,
// where it arrives; a malformed tag is db::kTagParseCode. Empty when the
// text names none of them.
std::string tag_reader_text_code(std::string_view reader_text);

}  // namespace velmora::engine::tags
