/*
 * Finds ALSA playback devices in two ways, by probing the sound cards' control interfaces and by
 * walking the PCM hints of the ALSA configuration, and tells what a device accepts and which
 * kernel driver serves its card. AlsaDeviceListing::current() joins both lists and keeps the
 * result until its folder watch or the text of the loaded configuration reports a change. Listed
 * ids are PCM names, so one can be passed to query_output_ranges(), which opens the device for its
 * answer.
 */
#include "platform/audio_out/alsa_devices.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "platform/audio_out/device_folder_watch.hpp"

namespace velmora::platform {

std::uint32_t sample_format_bits(SampleFormat f) noexcept {
    switch (f) {
        case SampleFormat::I8:
        case SampleFormat::U8:
            return 8;
        case SampleFormat::I16:
        case SampleFormat::U16:
            return 16;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32:
            return 32;
        case SampleFormat::F64:
            return 64;
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return 0;
}

std::vector<AlsaOutputDevice> list_alsa_output_devices() {
    std::vector<AlsaOutputDevice> out;
    int card = -1;
    // snd_card_next() sets card to -1 after the last card, so a machine without cards ends here at
    // once with an empty list.
    while (snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t* ctl = nullptr;
        // A card that cannot be opened is skipped, not fatal: card already holds its number, so
        // the next round moves on.
        if (snd_ctl_open(&ctl, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
        snd_ctl_card_info_t* info;
        snd_ctl_card_info_alloca(&info);
        std::string card_name = snd_ctl_card_info(ctl, info) == 0 ? snd_ctl_card_info_get_name(info) : "";
        int dev = -1;
        while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
            snd_pcm_info_t* pinfo;
            snd_pcm_info_alloca(&pinfo);
            snd_pcm_info_set_device(pinfo, static_cast<unsigned>(dev));
            snd_pcm_info_set_subdevice(pinfo, 0);
            snd_pcm_info_set_stream(pinfo, SND_PCM_STREAM_PLAYBACK);
            // Fails for a device without a playback stream, such as a capture-only one, which
            // keeps it out of the list.
            if (snd_ctl_pcm_info(ctl, pinfo) < 0) continue;
            out.push_back({fmt::format("hw:{},{}", card, dev),
                           fmt::format("{}: {}", card_name, snd_pcm_info_get_name(pinfo))});
        }
        snd_ctl_close(ctl);
    }
    return out;
}

namespace {

// Walks the PCM hints; fn(name, description) for each playback PCM.
template <class Fn>
void for_each_pcm_hint(Fn fn) {
    // Re-read the configuration when its files changed: the user's PCMs come and go with it.
    snd_config_update();
    void** hints = nullptr;
    // Nothing has been allocated for the caller when this fails, so there is no list to free.
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return;
    for (void** h = hints; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* desc = snd_device_name_get_hint(*h, "DESC");
        char* io = snd_device_name_get_hint(*h, "IOID");
        // ALSA leaves IOID out for a PCM that works in both directions, so a null io counts as
        // playback too; only "Input" entries drop out.
        if (name && (!io || std::string_view(io) == "Output")) {
            std::string d = desc ? desc : name;
            // Descriptions may span lines: "Card A\nFront" gives "Card A". Without a newline
            // find() returns npos and substr() keeps the whole text.
            fn(std::string(name), d.substr(0, d.find('\n')));
        }
        // Each hint string is a malloc'd copy of its own, and free() accepts the null ones.
        free(name);
        free(desc);
        free(io);
    }
    snd_device_name_free_hint(hints);
}

// The hints worth listing as devices, and the default's description, from one walk.
std::vector<AlsaOutputDevice> pcm_hints(std::optional<std::string>* default_description) {
    std::vector<AlsaOutputDevice> out;
    // Card-bound variants ("front:CARD=..") repeat the cards listed above;
    // sound servers and converters are not devices one plays to exclusively.
    static constexpr std::string_view kNotDevices[] = {
        "null",       "default", "pulse",      "pipewire",  "jack",  "oss",      "dmix",     "dsnoop",
        "sysdefault", "lavrate", "samplerate", "speexrate", "upmix", "vdownmix", "usbstream"};
    for_each_pcm_hint([&](std::string name, std::string desc) {
        // Has to come before the filters, since "default" is itself in kNotDevices and would be
        // dropped first. The first description found wins.
        if (default_description && name == "default" && !*default_description) *default_description = desc;
        if (name.find(':') != std::string::npos) return;
        for (auto n : kNotDevices)
            if (name == n) return;
        out.push_back({std::move(name), std::move(desc)});
    });
    return out;
}

}  // namespace

std::vector<AlsaOutputDevice> list_alsa_pcm_hints() {
    return pcm_hints(nullptr);
}

namespace {

// The configuration as ALSA loads it for a listing (every file its hooks
// read), as text; none when it cannot be loaded. ALSA itself reads the files
// again at each listing, so an edit counts by its content, not by the time
// of the file, whose whole seconds miss an edit within the second.
std::optional<std::string> loaded_config_text() {
    // A private tree, apart from the global one that snd_config_update() refreshes. Starting from
    // null makes ALSA load the files in full on each call.
    snd_config_t* top = nullptr;
    snd_config_update_t* files = nullptr;
    std::optional<std::string> out;
    if (snd_config_update_r(&top, &files, nullptr) >= 0 && top) {
        snd_output_t* text = nullptr;
        if (snd_output_buffer_open(&text) == 0) {
            char* buf = nullptr;
            if (snd_config_save(top, text) == 0) {
                // buf points into the output's own memory, so the text is copied before
                // snd_output_close() releases it.
                const std::size_t n = snd_output_buffer_string(text, &buf);
                out.emplace(buf, n);
            }
            snd_output_close(text);
        }
    }
    if (top) snd_config_delete(top);
    if (files) snd_config_update_free(files);
    return out;
}

}  // namespace

// The mutex covers everything here except the counter, which is atomic so that enumerations() can
// read it without waiting for a listing in progress.
struct AlsaDeviceListing::State {
    explicit State(std::filesystem::path folder) : devices(std::move(folder)) {}
    bool config_changed() {
        auto now = loaded_config_text();
        // A failed load counts as changed each time. Without the !now test two failures in a row
        // would compare equal and the old listing would be kept. On the first call config is
        // empty, so any loaded text differs.
        const bool changed = !now || now != config;
        config = std::move(now);
        return changed;
    }
    std::mutex m;
    DeviceFolderWatch devices;
    std::optional<std::string> config;
    std::optional<Listing> last;
    std::atomic<std::size_t> enumerations{0};
};

AlsaDeviceListing::AlsaDeviceListing(std::filesystem::path device_folder)
    : state_(std::make_unique<State>(std::move(device_folder))) {}

AlsaDeviceListing::~AlsaDeviceListing() = default;

AlsaDeviceListing::Listing AlsaDeviceListing::current() {
    // Held for the whole listing: a second caller waits, then usually gets the stored result
    // instead of probing the cards again.
    std::lock_guard g(state_->m);
    // Both looks before the listing, so a change made while it runs is seen next time.
    const bool devices_changed = state_->devices.changed_since_last_look();
    // Both checks store what they saw, so both run on every call. Joined with || the second could
    // be skipped, and its change would then force another listing later.
    const bool config_changed = state_->config_changed();
    if (state_->last && !devices_changed && !config_changed) return *state_->last;
    Listing l;
    l.cards = list_alsa_output_devices();
    // Passing the pointer collects the default's description in the same walk as the names, so
    // both come from one state of the configuration.
    l.pcm_hints = pcm_hints(&l.default_description);
    ++state_->enumerations;
    state_->last = l;
    return l;
}

std::size_t AlsaDeviceListing::enumerations() const noexcept {
    return state_->enumerations.load();
}

bool query_output_ranges(const std::string& device_id, std::vector<OutputConfigRange>& out) {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so a device in use elsewhere fails at once instead of holding up the caller.
    if (snd_pcm_open(&pcm, device_id.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // Fills hw with everything the device can do; the queries and tests below read this space
    // without narrowing it.
    bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0;
    unsigned rmin = 0, rmax = 0, cmin = 0, cmax = 0;
    int dir = 0;
    // The chain stops at the first failed query, and ok then keeps the half-filled limits from
    // being used.
    ok = ok && snd_pcm_hw_params_get_rate_min(hw, &rmin, &dir) >= 0 &&
         snd_pcm_hw_params_get_rate_max(hw, &rmax, &dir) >= 0 &&
         snd_pcm_hw_params_get_channels_min(hw, &cmin) >= 0 &&
         snd_pcm_hw_params_get_channels_max(hw, &cmax) >= 0;
    if (ok) {
        static constexpr std::pair<snd_pcm_format_t, SampleFormat> kFormats[] = {
            {SND_PCM_FORMAT_S8, SampleFormat::I8},        {SND_PCM_FORMAT_U8, SampleFormat::U8},
            {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},   {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
            {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},   {SND_PCM_FORMAT_U32_LE, SampleFormat::U32},
            {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32}, {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64},
        };
        // For example, limits of 2 and 10000 channels become 2 to 32. A minimum above 32 leaves
        // the loop empty, and the call still returns true.
        cmax = std::min(cmax, 32u);  // "unlimited" channel counts come back huge
        for (auto [alsa_fmt, fmt_kind] : kFormats) {
            if (snd_pcm_hw_params_test_format(pcm, hw, alsa_fmt) != 0) continue;
            for (unsigned ch = std::max(cmin, 1u); ch <= cmax; ++ch) {
                if (snd_pcm_hw_params_test_channels(pcm, hw, ch) != 0) continue;
                // Entries are appended and out is not cleared. The rate limits were read once, so
                // each entry of a call carries the same pair.
                out.push_back({ch, rmin, rmax, fmt_kind});
            }
        }
    }
    snd_pcm_close(pcm);
    return ok;
}

std::optional<std::string> sound_card_driver(std::string_view device_id,
                                             const std::filesystem::path& sys_root) {
    if (!device_id.starts_with("hw:")) return std::nullopt;
    // For "hw:1,0" the comma is at 4, so one character is taken: "1". Without a comma npos - 3 is
    // still huge and substr() stops at the end of the id.
    const std::string_view card = device_id.substr(3, device_id.find(',') - 3);
    // Only a card number can form the "card<N>" folder name below; an id such as "hw:CARD=PCH"
    // gives none.
    if (card.empty() || !std::ranges::all_of(card, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::error_code ec;
    // The link's target is read but not followed. Its last part is the driver's name:
    // ".../drivers/snd-usb-audio" gives "snd-usb-audio".
    const auto link = std::filesystem::read_symlink(
        sys_root / "class" / "sound" / ("card" + std::string(card)) / "device" / "driver", ec);
    if (ec || link.filename().empty()) return std::nullopt;
    return link.filename().string();
}

}  // namespace velmora::platform
