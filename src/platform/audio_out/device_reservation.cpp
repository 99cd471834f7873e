/*
 * Claims a sound card on the session bus through the ReserveDevice1 protocol and keeps it for the
 * life of a DeviceReservation. acquire() publishes the object, requests the card's name and, if
 * another program holds it, asks that holder to let go. Once the name is taken, a thread answers
 * bus calls until the State is destroyed, which stops the thread and then gives the name back.
 */
#include "platform/audio_out/device_reservation.hpp"

#include <alsa/asoundlib.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"

namespace velmora::platform {
namespace {

constexpr const char* kTarget = "velmora_connector_core::exclusive_audio";
constexpr const char* kInterface = "org.freedesktop.ReserveDevice1";
constexpr std::uint64_t kRequestReleaseUsec = 5'000'000;  // the protocol's own bound
constexpr std::uint64_t kServeWaitUsec = 100'000;         // how soon the destructor is heard

// Runs on the serve thread. The reply is always false, whatever the priority, so a holder of this
// reservation does not yield on request.
int refuse_release(sd_bus_message* m, void*, sd_bus_error*) {
    std::int32_t priority = 0;
    if (int r = sd_bus_message_read(m, "i", &priority); r < 0) return r;
    VLOG_INFO(kTarget, "[reserve] RequestRelease (priority {}) refused — exclusive playback holds the card",
              priority);
    return sd_bus_reply_method_return(m, "b", 0);
}

// What a holder shows about itself: userdata is the device name.
int get_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                 void* userdata, sd_bus_error*) {
    if (std::strcmp(property, "Priority") == 0)
        return sd_bus_message_append(reply, "i", kReservationPriority);
    if (std::strcmp(property, "ApplicationName") == 0) return sd_bus_message_append(reply, "s", "Velmora");
    // The remaining property in kVtable is ApplicationDeviceName. userdata points at
    // State::device_name, which has to outlive the slot.
    return sd_bus_message_append(reply, "s", static_cast<const std::string*>(userdata)->c_str());
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RequestRelease", "i", "b", refuse_release, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Priority", "i", get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ApplicationName", "s", get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ApplicationDeviceName", "s", get_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Asks the holder of `name` to let go; true when it answered yes.
bool request_release(sd_bus* bus, const std::string& name, const std::string& path) {
    // All start out null, so the clean-up at the end fits every path, including a call that was
    // never created.
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int yes = 0;
    int r =
        sd_bus_message_new_method_call(bus, &call, name.c_str(), path.c_str(), kInterface, "RequestRelease");
    if (r >= 0) r = sd_bus_message_append(call, "i", kReservationPriority);
    // Blocks for up to 5 seconds while the holder decides, and so does acquire(). No answer in
    // that time counts as a refusal.
    if (r >= 0) r = sd_bus_call(bus, call, kRequestReleaseUsec, &err, &reply);
    if (r >= 0) r = sd_bus_message_read(reply, "b", &yes);
    if (r < 0)
        VLOG_INFO(kTarget, "[reserve] RequestRelease to the holder of {} failed: {}", name,
                  err.message ? err.message : std::strerror(-r));
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&err);
    return r >= 0 && yes;
}

}  // namespace

// Takes the card from a PCM name's arguments, either CARD= or a first argument without a key.
// "hw:1,0" gives 1, "front:CARD=PCH,DEV=0" gives the index of the card called PCH, and "default"
// has no colon and gives none.
std::optional<int> alsa_card_of(std::string_view pcm_name) {
    const auto colon = pcm_name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view args = pcm_name.substr(colon + 1), card;
    for (bool first = true; !args.empty(); first = false) {
        const auto comma = args.find(',');
        std::string_view arg = args.substr(0, comma);
        args = comma == std::string_view::npos ? std::string_view{} : args.substr(comma + 1);
        if (arg.starts_with("CARD=")) {
            card = arg.substr(5);
            break;
        }
        // Only the first argument can be a bare card: in "hw:1,0" the 0 is the device. The loop
        // goes on, so a later CARD= still takes precedence.
        if (first && arg.find('=') == std::string_view::npos) card = arg;
    }
    // Strips quotes, as in CARD="PCH". The size check keeps a lone quote from matching as both
    // ends.
    if (card.size() >= 2 && card.front() == '"' && card.back() == '"') card = card.substr(1, card.size() - 2);
    if (card.empty()) return std::nullopt;
    int n = 0;
    const auto [end, ec] = std::from_chars(card.data(), card.data() + card.size(), n);
    // The whole text must be a number. For "3DSP" the parse stops at the D, so it is looked up as
    // a card name instead; "-1" parses in full and gives none.
    if (ec == std::errc{} && end == card.data() + card.size())
        return n >= 0 ? std::optional<int>(n) : std::nullopt;
    const int index = snd_card_get_index(std::string(card).c_str());
    return index >= 0 ? std::optional<int>(index) : std::nullopt;
}

// name is non-empty only while the bus name is held, which tells the destructor whether to release
// it.
struct DeviceReservation::State {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    std::string name, path, device_name;
    std::jthread serve;
    ~State() {
        // The thread is joined before the connection is touched, since both would otherwise use it
        // at once. It notices the stop after at most one wait of about 100 ms.
        if (serve.joinable()) {
            serve.request_stop();
            serve.join();
        }
        if (bus) {
            if (!name.empty()) sd_bus_release_name(bus, name.c_str());
            sd_bus_slot_unref(slot);
            sd_bus_flush_close_unref(bus);
        }
    }
};

DeviceReservation::DeviceReservation(std::unique_ptr<State> s) : s_(std::move(s)) {}

DeviceReservation::~DeviceReservation() {
    // The name is still readable here; s_ is destroyed after this body, and that is what gives it
    // up.
    if (s_) VLOG_INFO(kTarget, "[reserve] released {}", s_->name);
}

const std::string& DeviceReservation::bus_name() const noexcept {
    return s_->name;
}

DeviceReservation::Result DeviceReservation::acquire(int card, std::string_view device_name) {
    auto s = std::make_unique<State>();
    if (sd_bus_open_user(&s->bus) < 0) {
        s->bus = nullptr;
        return {Outcome::NoSessionBus, nullptr};
    }
    s->name = fmt::format("org.freedesktop.ReserveDevice1.Audio{}", card);
    s->path = fmt::format("/org/freedesktop/ReserveDevice1/Audio{}", card);
    s->device_name = std::string(device_name);
    // Published before the name is requested, so the object already exists when others see the
    // name taken.
    if (sd_bus_add_object_vtable(s->bus, &s->slot, s->path.c_str(), kInterface, kVtable, &s->device_name) < 0)
        return {Outcome::NoSessionBus, nullptr};
    // Until the request succeeds State::name stays empty, so an early return does not release a
    // name that someone else holds.
    const std::string name = std::exchange(s->name, {});  // not ours until requested
    // Like every holder below the top priority, ours may be taken over by
    // one whose request we granted.
    int r = sd_bus_request_name(s->bus, name.c_str(), SD_BUS_NAME_ALLOW_REPLACEMENT);
    // The request does not ask to be queued, so a name already held comes back as -EEXIST at once.
    if (r == -EEXIST) {
        if (!request_release(s->bus, name, s->path)) {
            VLOG_INFO(kTarget, "[reserve] {} held for \"{}\": the holder keeps it", name, device_name);
            return {Outcome::Refused, nullptr};
        }
        // The holder has agreed, but it may still own the name, hence the replace flag. If it does
        // not permit replacement, -EEXIST comes back again and ends as Refused.
        r = sd_bus_request_name(s->bus, name.c_str(),
                                SD_BUS_NAME_ALLOW_REPLACEMENT | SD_BUS_NAME_REPLACE_EXISTING);
    }
    if (r < 0) {
        VLOG_INFO(kTarget, "[reserve] {} for \"{}\" not taken: {}", name, device_name, std::strerror(-r));
        return {r == -EEXIST ? Outcome::Refused : Outcome::NoSessionBus, nullptr};
    }
    s->name = name;
    VLOG_INFO(kTarget, "[reserve] took {} for \"{}\"", name, device_name);
    // From here the connection belongs to this thread. The raw pointer stays valid when s is moved
    // below, as the State itself keeps its address.
    s->serve = std::jthread([bus = s->bus](std::stop_token st) {
        while (!st.stop_requested()) {
            // A positive result means something was handled and more may be queued, so the loop
            // waits only on 0. A negative one, such as a lost connection, ends the thread.
            const int p = sd_bus_process(bus, nullptr);
            if (p < 0) break;
            if (p == 0 && sd_bus_wait(bus, kServeWaitUsec) < 0) break;
        }
    });
    return {Outcome::Acquired, std::unique_ptr<DeviceReservation>(new DeviceReservation(std::move(s)))};
}

}  // namespace velmora::platform
