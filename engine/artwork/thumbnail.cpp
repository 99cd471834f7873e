/*
 * Writes album thumbnails and cached cover files under names taken from the picture's hash.
 * write_album_thumbnail probes the picture, then either hands the thumbnail to a ThumbnailMaker or
 * calls write_thumbnail_file directly, and last stores the full cover if no artwork row exists.
 * Both kinds of file go through write_file_atomically, and a file already in place is reused: a
 * thumbnail after valid_thumb has read and decoded it, a cover on its name alone.
 */
#include "engine/artwork/thumbnail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "core/text.hpp"
#include "engine/artwork/candidate.hpp"
#include "engine/artwork/thumb_maker.hpp"

namespace velmora::engine::artwork {

namespace fs = std::filesystem;

namespace {

std::string trimmed_lower(std::string_view s) {
    std::string out(core::trim(s, core::kLineSpace));
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// A name no other writer (thread or process) uses: pid, a per-process
// counter and random bits.
std::string unique_token() {
    // Shared by the process's threads, so each call draws its own number; the generator below is
    // per thread and needs no lock.
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{}-{}-{:08x}", ::getpid(), counter.fetch_add(1), std::uint32_t(rng()));
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A kept thumbnail is at least 512 bytes, whole and decodes.
bool valid_thumb(const fs::path& p, const ImageLimits& limits) {
    // The size is checked before reading, so a tiny stub costs no read, and again on the data,
    // which may come back shorter.
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec || size < kMinThumbBytes) return false;
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    return data.size() >= kMinThumbBytes && looks_whole_jpeg(data) &&
           decode_artwork_image(data, limits).has_value();
}

}  // namespace

std::string cover_extension(std::string_view mime_type) {
    auto m = trimmed_lower(mime_type);
    if (m == "image/jpeg" || m == "image/jpg") return "jpg";
    if (m == "image/webp") return "webp";
    return "png";
}

std::string thumb_key_of(std::string_view hash) {
    // A hash shorter than 16 characters is used whole; hashes alike in their first 16 share one
    // thumbnail file.
    return std::string(hash.substr(0, 16));
}

JpegResult encode_thumbnail_jpeg(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    return reencode_jpeg_within(bytes, kThumbSide, kThumbQuality, limits, ChromaSampling::Full);
}

bool looks_whole_jpeg(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t n = bytes.size();
    // The length test runs first and keeps n - 2 in range. The four bytes FF D8 FF D9 pass, so
    // this looks at the ends only; valid_thumb also decodes.
    return n >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF && bytes[n - 2] == 0xFF &&
           bytes[n - 1] == 0xD9;
}

db::LibStatus write_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes,
                                    Flush flush) {
    // The temporary file sits in the target's folder because rename cannot move a file across
    // filesystems.
    fs::path tmp = target;
    tmp += "." + unique_token() + ".tmp";
    auto fail = [&](int err) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return db::lib_fail(db::LibraryError::io(target, std::error_code(err, std::generic_category())));
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno);
    std::size_t done = 0;
    // write may take fewer bytes than asked: of 10000, if 4096 go first, the next call starts at
    // 4096 with 5904 left.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(e);
        }
        done += std::size_t(n);
    }
    if (flush == Flush::ToDisk && ::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    // close can report a late write error, so it is checked before the rename, while the old
    // target is still untouched.
    if (::close(fd) != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    return {};
}

db::LibResult<ThumbFile> write_thumbnail_file(const fs::path& target, std::span<const std::uint8_t> bytes,
                                              const ImageLimits& limits) {
    if (is_regular(target)) {
        if (valid_thumb(target, limits)) return ThumbFile::Valid;
        std::error_code ec;
        auto size = fs::file_size(target, ec);
        VEVENT_DEBUG(kArtworkTarget, "replacing invalid on-disk thumb stub",
                     {{"thumb_key", target.stem().string()}, {"bytes", std::to_string(ec ? 0 : size)}});
        // Removed before encoding, so that if the encode fails no invalid file keeps the name.
        fs::remove(target, ec);
    }
    const fs::path dir = target.parent_path();
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    fs::create_directories(dir, ec);
    if (ec) return db::lib_fail(db::LibraryError::io(dir, ec));
    auto jpeg = encode_thumbnail_jpeg(bytes, limits);
    if (!jpeg) {
        VEVENT_WARN(kArtworkTarget, "thumbnail encode failed — album keeps full-res art only",
                    {{"error", jpeg.error()}});
        // A result, not an error: write_album_thumbnail goes on to store the cover and leaves the
        // key unset.
        return ThumbFile::EncodeFailed;
    }
    // Not flushed: a thumbnail torn by a crash fails valid_thumb here and the
    // readers' looks_whole_jpeg, and is made again from the stored cover.
    if (auto w = write_file_atomically(target, *jpeg, Flush::Skip); !w) return std::unexpected(w.error());
    VEVENT_DEBUG(kArtworkTarget, "wrote album thumbnail",
                 {{"thumb_key", target.stem().string()}, {"bytes", std::to_string(jpeg->size())}});
    return ThumbFile::Made;
}

db::LibResult<ThumbnailOutcome> write_album_thumbnail(std::span<const std::uint8_t> bytes,
                                                      std::string_view mime_type, std::string_view hash,
                                                      bool artwork_row_exists, const fs::path& thumbs_dir,
                                                      const fs::path& cover_cache_dir,
                                                      const ImageLimits& limits, ThumbnailMaker* maker) {
    ThumbnailOutcome out;
    const auto head = probe_artwork_image(bytes, limits);
    if (head) {
        out.width = head->width;
        out.height = head->height;
    }
    if (!bytes.empty()) {
        std::string key = thumb_key_of(hash);
        const fs::path target = thumbs_dir / (key + ".jpg");
        // The maker's key is given out before its file exists, and a later encode failure does not
        // take it back; a picture whose header fails the probe is tried here, so that its key
        // depends on the result.
        if (maker && head) {
            maker->submit(target, bytes, limits);
            out.thumb_key = std::move(key);
        } else {
            auto made = write_thumbnail_file(target, bytes, limits);
            if (!made) return std::unexpected(made.error());
            if (*made != ThumbFile::EncodeFailed) out.thumb_key = std::move(key);
        }
    }
    if (!artwork_row_exists) {
        // With hash abcd and type image/webp the cover goes to ab/abcd.webp.
        fs::path sub = cover_cache_dir / std::string(hash.substr(0, 2));
        fs::path target = sub / (std::string(hash) + "." + cover_extension(mime_type));
        if (is_regular(target)) {
            out.cover_path = target.string();
        } else {
            std::error_code ec;
            fs::create_directories(sub, ec);
            if (ec) return db::lib_fail(db::LibraryError::io(sub, ec));
            // Flushed by default, which lets the check above take an existing cover by name
            // without reading it.
            if (auto w = write_file_atomically(target, bytes); !w) return std::unexpected(w.error());
            VEVENT_DEBUG(kArtworkTarget, "wrote harvested cover to cover_cache",
                         {{"hash", std::string(hash)}, {"path", target.string()}});
            out.cover_path = target.string();
        }
    }
    return out;
}

}  // namespace velmora::engine::artwork
