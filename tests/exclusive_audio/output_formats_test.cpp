/*
 * Checks how device config ranges become a list of formats, how a source is recognised as DSD by
 * its extension, and how the ALSA listing behaves on whatever machine runs it. The first two work
 * on fixed inputs and need no sound card.
 */
#include "exclusive_audio/output_formats.hpp"

#include <gtest/gtest.h>

namespace velmora::exclusive_audio {
namespace {
using platform::OutputConfigRange;
using platform::SampleFormat;

TEST(OutputFormats, FallbackListFromRanges) {
    std::vector<OutputConfigRange> stereo_then_eight = {{2, 44100, 96000, SampleFormat::I16},
                                                        {8, 44100, 96000, SampleFormat::I16}};
    // The stereo range yields four entries with both ends included; the eight-channel range adds
    // none.
    auto a = formats_from_ranges(stereo_then_eight);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0], (AudioFormatSpec{44100, 16, 2, "pcm", std::nullopt}));
    EXPECT_EQ(a[3], (AudioFormatSpec{96000, 16, 2, "pcm", std::nullopt}));

    std::vector<OutputConfigRange> flt = {{2, 44100, 192000, SampleFormat::F32}};
    auto b = formats_from_ranges(flt);
    ASSERT_EQ(b.size(), 6u);
    for (const auto& f : b) EXPECT_EQ(f.bit_depth, 32u);
    EXPECT_EQ(count_pcm_formats(b), 6u);
    EXPECT_EQ(count_dsd_formats(b), 0u);
}

TEST(OutputFormats, LooksLikeDsd) {
    struct Case {
        const char* source;
        bool dsd;
    };
    // Case and a query are ignored and only the final extension counts, but a "#x" suffix defeats
    // the match.
    for (auto c :
         {Case{"http://h/track.DSF?token=1", true}, Case{"C:\\Music\\a.dsdiff", true}, Case{"/m/a.dff", true},
          Case{"track.dsf.flac", false}, Case{"track.dff#x", false}, Case{"/m/ÄLBUM.DSF", true}}) {
        EXPECT_EQ(looks_like_dsd_url(c.source), c.dsd) << c.source;
    }
}

TEST(OutputFormats, DevicesWithoutSoundCardsGiveEmptyLists) {
    // Real ALSA enumeration: whatever the machine has, nothing named like this.
    EXPECT_TRUE(list_fallback_pcm_formats("no such device \u00e9\u00e9").empty());
    // Passes trivially on a machine without devices.
    for (const auto& d : platform::list_alsa_output_devices()) EXPECT_TRUE(d.id.starts_with("hw:"));
}

}  // namespace
}  // namespace velmora::exclusive_audio
