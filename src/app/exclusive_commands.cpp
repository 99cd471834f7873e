/*
 * Binds the page's exclusive-output commands to the playback object and the shared application
 * state, and answers whether a DAC's driver looks installed. Handlers that need playback keep a
 * copy of `current` and ask it on each call, so binding may happen before playback exists. A null
 * answer then becomes an error, an empty result or a plain success, depending on the command. The
 * DSD switch goes through the application state's lock instead. The driver check compares the
 * requested name with the outputs listed at that moment, and falls back to a fixed table of
 * makers' pages.
 */
#include "app/exclusive_commands.hpp"

#include "app/desktop_playback.hpp"
#include "commands/bind_or_warn.hpp"
#include "commands/records_audio.hpp"
#include "commands/registry.hpp"
#include "core/lock_holder.hpp"
#include "core/log.hpp"
#include "exclusive_audio/dac_capability.hpp"
#include "exclusive_audio/output_formats.hpp"
#include "platform/audio_out/alsa_devices.hpp"
#include "shell/app_state_lock.hpp"

namespace velmora::app {
namespace {

constexpr const char* kTarget = "velmora_connector_core::commands";

using commands::CallArgs;
using commands::CallContext;
using commands::CommandResult;

// Makers' driver pages, first match wins (configuration data).
struct DriverPage {
    // Must be written in lower case: the words are searched as plain substrings of a device name
    // that has already been lower-cased.
    std::vector<std::string_view> words;
    std::string_view url;
};
const std::vector<DriverPage>& driver_pages() {
    // Built once on the first call and kept for the life of the program, so the returned reference
    // and the views into string literals stay valid.
    static const std::vector<DriverPage> kPages = {
        {{"orvanta"}, "https://velmora.example/support/downloads"},
        {{"schiit"}, "https://www.schiit.com/guides"},
        {{"topping"}, "https://www.toppingaudio.com/download"},
        {{"chord"}, "https://chordelectronics.co.uk/drivers/"},
        {{"rme"}, "https://www.rme-audio.de/downloads.html"},
        {{"focusrite"}, "https://downloads.focusrite.com/"},
        {{"motu"}, "https://motu.com/en-us/download/"},
        {{"benchmark"}, "https://benchmarkmedia.com/pages/downloads"},
        {{"denafrips"}, "https://www.denafrips.com/support"},
        {{"smsl"}, "https://www.smsl-audio.com/portal/article/index/id/737.html"},
        {{"ifi", "i-fi"}, "https://ifi-audio.com/download-hub/"},
        {{"fiio"}, "https://www.fiio.com/driver"},
    };
    return kPages;
}

// The values are matched to the record's fields by position alone. Keep this order equal to the
// declaration order of ExclusivePlaybackState, because two swapped neighbours of the same type
// would still compile.
commands::ExclusivePlaybackState state_record(const exclusive_audio::ExclusiveSnapshot& s) {
    return {s.is_playing,         s.position_secs, s.duration_secs, s.sample_rate,
            s.bit_depth,          s.channels,      s.is_buffering,  s.dsd_output_mode,
            s.source_dsd_rate_hz, s.ended,         s.stream_error,  s.playback_started};
}

std::vector<ListedOutput> listed_outputs() {
    std::vector<ListedOutput> out;
    for (const auto& d : platform::list_alsa_output_devices()) {
        std::vector<platform::OutputConfigRange> ranges;
        // A device whose ranges cannot be queried, or that reports none, is left out. The driver
        // check then treats it as not present.
        if (platform::query_output_ranges(d.id, ranges) && !ranges.empty())
            out.push_back({d.name, platform::sound_card_driver(d.id)});
    }
    return out;
}

}  // namespace

// The lower-cased request must occur inside a listed name, not the other way round, and the first
// listed match decides. For "Topping", a listed "Topping D90 USB" answers has_driver true. With no
// such output listed, the same key finds the word "topping" in the table, so the answer is
// needs_install true with that maker's page.
core::Json usb_driver_status(std::string_view device_name, const std::vector<ListedOutput>& listed) {
    const std::string key = exclusive_audio::unicode_lower(device_name);
    core::Json j = core::Json::object();
    for (const auto& [name, driver] : listed) {
        if (exclusive_audio::unicode_lower(name).find(key) != std::string::npos) {
            // The card's own driver: onboard and HDMI outputs are no USB device.
            j["driver_name"] = driver ? core::Json(*driver) : core::Json();
            // Being listed is what counts as having a driver, so this is true even when the
            // driver's name is unknown and driver_name is null.
            j["has_driver"] = true;
            j["needs_install"] = false;
            j["vendor_url"] = nullptr;
            return j;
        }
    }
    j["driver_name"] = nullptr;
    j["has_driver"] = false;
    j["needs_install"] = true;
    j["vendor_url"] = nullptr;
    // Only the link depends on this search. A maker that is not in the table still gets
    // needs_install true, with vendor_url left null.
    for (const auto& page : driver_pages()) {
        for (auto w : page.words) {
            if (key.find(w) != std::string::npos) {
                j["vendor_url"] = page.url;
                return j;
            }
        }
    }
    return j;
}

// The handlers outlive this call, so they capture `current` by value. `bindings` is captured by
// reference only in the two local helpers, which are not used after the function returns.
void bind_exclusive_commands(commands::CommandBindings& bindings,
                             std::function<std::shared_ptr<DesktopPlayback>()> current) {
    auto bind_plain = [&bindings](std::string_view name, commands::CommandBody body) {
        commands::bind_or_warn(bindings, name, std::move(body));
    };
    // Separate from bind_plain because a coroutine body may suspend before it answers, while a
    // plain body returns its result directly.
    auto bind_co = [&bindings](std::string_view name, commands::CoroutineBody body) {
        commands::bind_or_warn(bindings, name, std::move(body));
    };
    bind_co("exclusive_play",
            [current](const CallArgs& a, CallContext&) -> boost::asio::awaitable<CommandResult> {
                // This shared pointer lives in the coroutine frame, so the playback object stays
                // alive across the co_await even if `current` starts to answer something else.
                auto playback = current();
                if (!playback) co_return core::fail("playback is not ready yet");
                // isDsd may be left out of the call and then counts as false.
                transport::ExclusivePlayArgs args{a.get<std::string>("deviceName"), a.get<std::string>("url"),
                                                  a.get<std::uint32_t>("sampleRate"),
                                                  a.get<std::uint32_t>("bitDepth"),
                                                  a.opt<bool>("isDsd").value_or(false)};
                auto running = playback->exclusive_play().run(std::move(args));
                auto st = co_await std::move(running);
                if (!st) co_return std::unexpected(st.error());
                co_return nullptr;
            });
    bind_plain("exclusive_stop", [current](const CallArgs&, CallContext&) -> CommandResult {
        // Stopping without a playback object is a success, as there is nothing to stop. Pause and
        // resume report an error in the same case.
        if (auto p = current()) p->exclusive().stop();
        return nullptr;
    });
    bind_plain("exclusive_pause", [current](const CallArgs&, CallContext&) -> CommandResult {
        auto p = current();
        if (!p) return core::fail("No active exclusive playback");
        if (auto st = p->exclusive().pause(); !st) return std::unexpected(st.error());
        return nullptr;
    });
    bind_plain("exclusive_resume", [current](const CallArgs&, CallContext&) -> CommandResult {
        auto p = current();
        if (!p) return core::fail("No active exclusive playback");
        if (auto st = p->exclusive().resume(); !st) return std::unexpected(st.error());
        return nullptr;
    });
    bind_plain("exclusive_get_state", [current](const CallArgs&, CallContext&) -> CommandResult {
        auto p = current();
        // Without playback the page gets a default snapshot, so the record has the same shape
        // before and after setup.
        const auto snap = p ? p->exclusive().snapshot() : exclusive_audio::ExclusiveSnapshot{};
        // The record is written out as text and parsed again to turn it into the ordered JSON type
        // the command answers with.
        return core::OrderedJson::parse(state_record(snap).to_value().dump());
    });
    bind_plain("set_exclusive_mode", [](const CallArgs& a, CallContext&) -> CommandResult {
        // The handler stores nothing and does not touch playback: it logs the choice and echoes
        // the flag back.
        const bool enable = a.get<bool>("enable");
        VLOG_INFO("velmora_connector_core::audio_devices",
                  "[audio_devices/Win] Exclusive mode preference set to {} for {}", enable,
                  a.get<std::string>("deviceId"));
        return core::OrderedJson(enable);
    });
    bind_plain("get_force_pcm_for_dsd", [](const CallArgs&, CallContext& c) -> CommandResult {
        auto state = c.app_state<shell::AppStateLock>();
        if (!state) return core::fail("Lock: application state is not ready");
        // The guard holds the lock until the handler returns. A missing state and a failed lock
        // both answer with the prefix "Lock: ".
        auto g = state->lock_or_error();
        if (!g) return core::fail("Lock: " + g.error().message);
        return core::OrderedJson((*g)->force_pcm_for_dsd);
    });
    bind_plain("set_force_pcm_for_dsd", [](const CallArgs& a, CallContext& c) -> CommandResult {
        auto state = c.app_state<shell::AppStateLock>();
        if (!state) return core::fail("Lock: application state is not ready");
        auto g = state->lock_or_error();
        if (!g) return core::fail("Lock: " + g.error().message);
        const bool enabled = a.get<bool>("enabled");
        (*g)->force_pcm_for_dsd = enabled;
        VLOG_INFO(kTarget, "[DoPControl] force_pcm_for_dsd = {}", enabled);
        return nullptr;
    });
    bind_plain("get_audio_output_devices", [current](const CallArgs&, CallContext&) -> CommandResult {
        auto p = current();
        // Before playback exists the page receives an empty list, not an error.
        if (!p) return core::OrderedJson::array();
        return audio_output_devices_json(p->audio_output_devices());
    });
    bind_plain("get_device_hardware_formats", [current](const CallArgs& a, CallContext&) -> CommandResult {
        const auto id = a.get<std::string>("deviceId");
        auto p = current();
        // Missing playback is reported in terms of the device, since no device can be looked up
        // without it.
        if (!p) return core::fail("Device not found: " + id);
        return p->device_hardware_formats(id);
    });
    bind_plain("get_dac_capability", [](const CallArgs& a, CallContext&) -> CommandResult {
        // Needs no playback object, because the lookup is given the device name alone.
        return core::OrderedJson::parse(
            exclusive_audio::dac_capability_json(a.get<std::string>("deviceName")).dump());
    });
    bind_plain("check_usb_driver_status", [](const CallArgs& a, CallContext&) -> CommandResult {
        // The outputs are listed anew on each call, so a DAC plugged in since the last check is
        // taken into account.
        return core::OrderedJson::parse(
            usb_driver_status(a.get<std::string>("deviceName"), listed_outputs()).dump());
    });
}

}  // namespace velmora::app
