/*
 * Opens ALSA PCMs behind the OutputDevice interface and keeps rival openers out with a flock on a
 * per-device file, held as long as the device object lives. A plain open takes the lock first and
 * the PCM second; a playback open puts a card reservation before both and hands it to the device.
 * Failed opens return null with a negative errno in the error argument.
 */
#include "exclusive_audio/output_device.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/audio_out/alsa_devices.hpp"
#include "platform/audio_out/alsa_pcm.hpp"
#include "platform/audio_out/device_reservation.hpp"

namespace velmora::exclusive_audio {
namespace {

// Int24In32 and Int32 both map to S32, so the PCM layer cannot tell them apart. The return after
// the switch covers a value outside the enum.
platform::PcmLayout layout_of(OutputSampleKind k) noexcept {
    switch (k) {
        case OutputSampleKind::Int16:
            return platform::PcmLayout::S16;
        case OutputSampleKind::Int24Packed:
            return platform::PcmLayout::S24Packed;
        case OutputSampleKind::Int24In32:
        case OutputSampleKind::Int32:
            return platform::PcmLayout::S32;
        case OutputSampleKind::Float32:
            return platform::PcmLayout::Float32;
    }
    return platform::PcmLayout::S16;
}

class AlsaOutputDevice final : public OutputDevice {
  public:
    // Takes ownership of claim_fd, which the destructor closes; a negative one is ignored.
    AlsaOutputDevice(std::unique_ptr<platform::AlsaPcm> pcm, int claim_fd)
        : pcm_(std::move(pcm)), claim_fd_(claim_fd) {}
    ~AlsaOutputDevice() override {
        // Left to themselves the members would go in reverse order of declaration, reservation
        // first. Spelled out, the PCM closes before the lock is freed, so the next claimant does
        // not meet a PCM still open here.
        pcm_.reset();
        if (claim_fd_ >= 0) ::close(claim_fd_);
        reservation_.reset();  // the sound server takes the card back once it is closed
    }
    void hold(std::unique_ptr<platform::DeviceReservation> r) noexcept { reservation_ = std::move(r); }
    bool supports(OutputSampleKind f, std::uint32_t channels, std::uint32_t rate) override {
        return pcm_->supports(layout_of(f), channels, rate);
    }
    int configure(OutputSampleKind f, std::uint32_t channels, std::uint32_t rate) override {
        return pcm_->configure(platform::PcmConfig{layout_of(f), channels, rate});
    }
    std::uint32_t buffer_frames() override { return pcm_->buffer_frames(); }
    int start() override { return pcm_->start(); }
    int wait(int timeout_ms) override { return pcm_->wait(timeout_ms); }
    void interrupt() noexcept override { pcm_->interrupt(); }
    long avail() override { return pcm_->avail(); }
    long write(std::span<const std::uint8_t> bytes, std::uint32_t frames) override {
        return pcm_->write(bytes, frames);
    }
    void stop() noexcept override { pcm_->stop(); }

  private:
    std::unique_ptr<platform::AlsaPcm> pcm_;
    int claim_fd_;
    std::unique_ptr<platform::DeviceReservation> reservation_;
};

// "hw:1,0" becomes "hw_1_0.lock". No slash survives, so the file stays inside the claim directory;
// ids that differ only in replaced characters share one lock.
std::string claim_file_name(const std::string& id) {
    std::string out;
    for (char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out + ".lock";
}

}  // namespace

std::vector<OutputEndpoint> AlsaOutputDevices::endpoints() {
    std::vector<OutputEndpoint> out;
    auto listing = listing_.current();
    // Cards come before PCM hints, which matters to callers that take the first endpoint whose
    // name matches.
    for (auto& d : listing.cards) out.push_back({d.id, d.name});
    for (auto& d : listing.pcm_hints) out.push_back({d.id, d.name});
    return out;
}

std::optional<std::string> AlsaOutputDevices::default_name() {
    return listing_.current().default_description;
}

bool AlsaOutputDevices::reports_configuration(const std::string& id) {
    // A device we hold is playing: it has a configuration, and opening it
    // again must not disturb it.
    std::error_code ec;
    std::filesystem::create_directories(claim_dir_, ec);
    const int fd = ::open((claim_dir_ / claim_file_name(id)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return true;
    }
    // The lock is held during the query, so an open of the same id meanwhile answers -EBUSY. If
    // the lock file could not be opened, the query runs without it.
    std::vector<platform::OutputConfigRange> ranges;
    const bool ok = platform::query_output_ranges(id, ranges) && !ranges.empty();
    if (fd >= 0) ::close(fd);
    return ok;
}

std::unique_ptr<OutputDevice> AlsaOutputDevices::open(const std::string& id, int& error) {
    std::error_code ec;
    std::filesystem::create_directories(claim_dir_, ec);
    const auto path = claim_dir_ / claim_file_name(id);
    // The claim is the lock, not the file's existence: the file stays behind after use, and one
    // left by a dead process blocks nothing because the kernel drops its lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = -errno;
        return nullptr;
    }
    // flock belongs to the open file description, so a second open within this process is refused
    // just like one from another.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is read before close, which may overwrite it.
        error = errno == EWOULDBLOCK ? -EBUSY : -errno;
        ::close(fd);
        return nullptr;
    }
    auto pcm = platform::AlsaPcm::open(id, error);
    if (!pcm) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<AlsaOutputDevice>(std::move(pcm), fd);
}

std::unique_ptr<OutputDevice> AlsaOutputDevices::open_for_playback(const std::string& id, int& error) {
    const auto card = platform::alsa_card_of(id);
    if (!card) return open(id, error);
    auto reserved = platform::DeviceReservation::acquire(*card, id);
    // Only a refusal stops here; any other outcome goes on to the normal open.
    if (reserved.outcome == platform::DeviceReservation::Outcome::Refused) {
        error = -EBUSY;
        return nullptr;
    }
    auto device = open(id, error);
    // The cast holds because open() creates no other type. If open() failed, the reservation is
    // released when this function returns.
    if (device) static_cast<AlsaOutputDevice&>(*device).hold(std::move(reserved.held));
    return device;
}

std::filesystem::path default_claim_dir() {
    // An empty variable counts as unset. The fallback carries the user id, as in
    // velmora-audio-1000, to keep users' locks apart.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return std::filesystem::path(run) / "velmora-audio";
    return std::filesystem::temp_directory_path() / fmt::format("velmora-audio-{}", ::getuid());
}

}  // namespace velmora::exclusive_audio
