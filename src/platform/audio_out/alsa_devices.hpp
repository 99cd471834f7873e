#pragma once
// ALSA "hw:" playback devices and the configurations they accept, opened
// directly (no dmix or sound server). A machine without sound cards gives an
// empty list. Blocking (opens each PCM briefly); any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

enum class SampleFormat : std::uint8_t { I8, U8, I16, U16, I32, U32, F32, F64 };

// Bits reported for a sample format: 8, 16, 32 (also float) or 64.
std::uint32_t sample_format_bits(SampleFormat f) noexcept;

struct OutputConfigRange {
    std::uint32_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::I16;
};

struct AlsaOutputDevice {
    std::string id;    // "hw:<card>,<device>"
    std::string name;  // "<card name>: <pcm name>"
};

std::vector<AlsaOutputDevice> list_alsa_output_devices();
// The playback PCMs the ALSA configuration describes (its hints): id the PCM
// name, name the first line of its description (the PCM name when none).
// Card-bound variants, "null", "default", sound servers and rate or channel
// converters are left out.
std::vector<AlsaOutputDevice> list_alsa_pcm_hints();

// The cards' devices, the configuration's PCMs and the default's description,
// listed again only when the device folder or the ALSA configuration changed
// since the last listing: a listing tries every one of the 32 card slots,
// dozens of failed opens a time on a machine without sound cards. Any thread.
class AlsaDeviceListing {
  public:
    struct Listing {
        std::vector<AlsaOutputDevice> cards;             // list_alsa_output_devices()
        std::vector<AlsaOutputDevice> pcm_hints;         // list_alsa_pcm_hints()
        std::optional<std::string> default_description;  // of the "default" PCM, when it has one
    };
    explicit AlsaDeviceListing(std::filesystem::path device_folder = "/dev/snd");
    ~AlsaDeviceListing();
    Listing current();
    // Listings taken from ALSA so far.
    std::size_t enumerations() const noexcept;

    struct State;

  private:
    std::unique_ptr<State> state_;
};
// The kernel driver of the sound card of a "hw:<card>,…" id, as sysfs names
// it ("snd-usb-audio", "snd_hda_intel"); none when it cannot be read.
std::optional<std::string> sound_card_driver(std::string_view device_id,
                                             const std::filesystem::path& sys_root = "/sys");
// Ranges per accepted format and channel count; false when the device cannot
// be opened or queried (busy, gone).
bool query_output_ranges(const std::string& device_id, std::vector<OutputConfigRange>& out);

}  // namespace velmora::platform
