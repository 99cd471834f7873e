#pragma once
// A FLAC file's metadata blocks read straight from its bytes: the Vorbis
// comment's items, the STREAMINFO facts and the chosen picture, exactly as
// the TagLib road gives them for a plain file ("fLaC" first, well-formed
// blocks, one comment with at least one field). For anything else it answers
// nothing and the caller reads the file through TagLib. Reads the metadata
// blocks only (most files in one positioned read), never the audio.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/tags/embedded_pictures.hpp"
#include "engine/tags/header_facts.hpp"
#include "engine/tags/tag_mapping.hpp"

namespace velmora::engine::tags {

struct FlacBlocks {
    TagItems items;
    std::optional<HeaderFacts> facts;
    // With a picture cap: the chosen picture, if it has a MIME type and fits.
    std::vector<EmbeddedPicture> pictures;
};

// `fd` open for reading, `size` its length; reads with pread only.
std::optional<FlacBlocks> read_flac_blocks(int fd, std::uint64_t size,
                                           std::optional<std::size_t> picture_cap);

}  // namespace velmora::engine::tags
