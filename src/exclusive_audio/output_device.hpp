#pragma once
// The sound devices the exclusive path opens, as a small interface: the ALSA
// implementation below, a paced fake in tests. An OutputDevice is claimed by
// its opener alone (a second open answers the device-in-use code); after
// configure() it renders. The render thread drives it; interrupt() may come
// from any thread. Codes are negative errno values.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exclusive_audio/bit_transparency.hpp"
#include "platform/audio_out/alsa_devices.hpp"

namespace velmora::exclusive_audio {

class OutputDevice {
  public:
    virtual ~OutputDevice() = default;
    virtual bool supports(OutputSampleKind format, std::uint32_t channels, std::uint32_t rate) = 0;
    // 0 or -errno; afterwards buffer_frames() is the device buffer.
    virtual int configure(OutputSampleKind format, std::uint32_t channels, std::uint32_t rate) = 0;
    virtual std::uint32_t buffer_frames() = 0;
    virtual int start() = 0;
    // 1: frames can be written; 0: timeout (or interrupt); < 0: the wait failed.
    virtual int wait(int timeout_ms) = 0;
    virtual void interrupt() noexcept = 0;
    // Free frames in the device buffer, or -errno.
    virtual long avail() = 0;
    // Frames written, or -errno.
    virtual long write(std::span<const std::uint8_t> bytes, std::uint32_t frames) = 0;
    virtual void stop() noexcept = 0;
};

struct OutputEndpoint {
    std::string id;
    std::string name;
};

class OutputDevices {
  public:
    virtual ~OutputDevices() = default;
    virtual std::vector<OutputEndpoint> endpoints() = 0;
    // The name of the system's default output, when it has one.
    virtual std::optional<std::string> default_name() { return std::nullopt; }
    // Whether the device reports at least one output configuration (a device
    // busy playing counts as one that does).
    virtual bool reports_configuration(const std::string&) { return true; }
    // nullptr with `error` (-EBUSY when another holds it, -ENOENT when there
    // is no such device, -EACCES when it may not be opened).
    virtual std::unique_ptr<OutputDevice> open(const std::string& id, int& error) = 0;
    // The same for playback, which may first take the device from a sound
    // server that shares it (-EBUSY when that server keeps it).
    virtual std::unique_ptr<OutputDevice> open_for_playback(const std::string& id, int& error) {
        return open(id, error);
    }
};

// ALSA PCMs opened directly. Besides the kernel's own exclusivity of hw
// devices, each open holds a lock file in `claim_dir` named after the PCM,
// so that devices defined by plugins are exclusive between our openers too.
// A playback open of a PCM on a sound card first reserves the card on the
// session bus, so the desktop's sound server closes it; the reservation is
// released after the PCM is closed.
class AlsaOutputDevices final : public OutputDevices {
  public:
    // `device_folder`: where the kernel makes the sound cards' nodes; the
    // cards are listed again only after it changed.
    explicit AlsaOutputDevices(std::filesystem::path claim_dir,
                               std::filesystem::path device_folder = "/dev/snd")
        : claim_dir_(std::move(claim_dir)), listing_(std::move(device_folder)) {}
    std::vector<OutputEndpoint> endpoints() override;
    std::optional<std::string> default_name() override;
    bool reports_configuration(const std::string& id) override;
    std::unique_ptr<OutputDevice> open(const std::string& id, int& error) override;
    std::unique_ptr<OutputDevice> open_for_playback(const std::string& id, int& error) override;

    // Listings taken from ALSA so far.
    std::size_t enumerations() const noexcept { return listing_.enumerations(); }

  private:
    std::filesystem::path claim_dir_;
    platform::AlsaDeviceListing listing_;
};

// The claim directory the program uses: $XDG_RUNTIME_DIR/velmora-audio, else
// a per-user folder under the temporary directory.
std::filesystem::path default_claim_dir();

}  // namespace velmora::exclusive_audio
