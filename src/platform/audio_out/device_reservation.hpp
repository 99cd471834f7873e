#pragma once
// The freedesktop device reservation of a sound card: before the exclusive
// path opens a card's hw: device it takes org.freedesktop.ReserveDevice1.
// Audio<N> on the session bus, asking the present holder (PipeWire or
// PulseAudio on a desktop) to let go first; the holder closes the card and
// takes it back once the name is released at the end of playback. Without
// a session bus nobody shares the card and nothing is reserved.
//
// A reservation owns its bus connection; a thread of its own answers other
// programs' requests (we keep the card: the user chose exclusive playback)
// until the destructor releases the name and joins it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Above PulseAudio's and PipeWire's own, below a pro-audio server's.
inline constexpr std::int32_t kReservationPriority = 10;

// The sound card a PCM name points to through its CARD argument, as hw:,
// plughw:, front: and the like carry it ("hw:1,0", "front:CARD=PCH,DEV=0");
// none for names without one ("default", plugin-defined PCMs).
std::optional<int> alsa_card_of(std::string_view pcm_name);

class DeviceReservation {
  public:
    enum class Outcome { Acquired, NoSessionBus, Refused };
    struct Result {
        Outcome outcome;
        std::unique_ptr<DeviceReservation> held;  // set when Acquired
    };

    // Takes Audio<card> for `device_name` (what the holder may show the user).
    static Result acquire(int card, std::string_view device_name);
    ~DeviceReservation();
    DeviceReservation(const DeviceReservation&) = delete;
    DeviceReservation& operator=(const DeviceReservation&) = delete;

    const std::string& bus_name() const noexcept;

  private:
    struct State;
    explicit DeviceReservation(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace velmora::platform
