/*
 * Drives one ALSA playback PCM for a render loop: open(), configure(), then start() and rounds of
 * wait(), avail() and write(). configure() fixes the format, sizes the buffer and fills the
 * descriptor list that wait() polls. An eventfd at the end of that list lets interrupt() end a
 * wait from another thread. Underruns and suspends are recovered inside avail() and write().
 */
#include "platform/audio_out/alsa_pcm.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmora::platform {

// Owns the PCM and the eventfd and closes whichever was opened, so open() can give up halfway by
// just returning. fds holds the PCM's own descriptors first and wake_fd last; wait() relies on
// that order.
struct AlsaPcm::Handle {
    snd_pcm_t* pcm = nullptr;
    int wake_fd = -1;
    std::vector<pollfd> fds;
    ~Handle() {
        if (pcm) snd_pcm_close(pcm);
        if (wake_fd >= 0) ::close(wake_fd);
    }
};

namespace {

snd_pcm_format_t alsa_format(PcmLayout layout) noexcept {
    switch (layout) {
        case PcmLayout::S16:
            return SND_PCM_FORMAT_S16_LE;
        case PcmLayout::S24Packed:
            return SND_PCM_FORMAT_S24_3LE;
        case PcmLayout::S32:
            return SND_PCM_FORMAT_S32_LE;
        case PcmLayout::Float32:
            return SND_PCM_FORMAT_FLOAT_LE;
    }
    return SND_PCM_FORMAT_S16_LE;
}

}  // namespace

AlsaPcm::AlsaPcm(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
AlsaPcm::~AlsaPcm() = default;

std::unique_ptr<AlsaPcm> AlsaPcm::open(const std::string& name, int& error) {
    auto h = std::make_unique<Handle>();
    error = snd_pcm_open(&h->pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (error < 0) {
        // Keeps ~Handle() from closing a PCM that was not opened.
        h->pcm = nullptr;
        return nullptr;
    }
    // Non-blocking, so neither the write in interrupt() nor the read in wait() can stall.
    h->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (h->wake_fd < 0) {
        // errno is saved before h goes out of scope, as closing the PCM could overwrite it.
        error = -errno;
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<AlsaPcm>(new AlsaPcm(std::move(h)));
}

bool AlsaPcm::supports(PcmLayout layout, std::uint32_t channels, std::uint32_t rate) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // Works on a local parameter set that is not installed, so asking leaves the PCM's
    // configuration alone.
    if (snd_pcm_hw_params_any(h_->pcm, hw) < 0) return false;
    if (snd_pcm_hw_params_set_access(h_->pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
    if (snd_pcm_hw_params_test_format(h_->pcm, hw, alsa_format(layout)) != 0) return false;
    if (snd_pcm_hw_params_test_channels(h_->pcm, hw, channels) != 0) return false;
    return snd_pcm_hw_params_test_rate(h_->pcm, hw, rate, 0) == 0;
}

int AlsaPcm::configure(const PcmConfig& c) {
    snd_pcm_t* pcm = h_->pcm;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // Each step runs only while rc is good, so the first error is the one returned. The order
    // matters: each setting narrows the space that the next one chooses from.
    int rc = snd_pcm_hw_params_any(pcm, hw);
    // Turns off ALSA's own rate conversion, so that set_rate() below succeeds only for a rate the
    // device runs at.
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
    if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, hw, alsa_format(c.layout));
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, hw, c.channels);
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate(pcm, hw, c.rate, 0);
    unsigned period_us = c.period_us;
    int dir = 0;
    if (rc >= 0) rc = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, &dir);
    snd_pcm_uframes_t period = 0;
    if (rc >= 0) rc = snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    // At 44100 Hz a period of 10000 µs is 441 frames, and 4 periods ask for a buffer of 1764. The
    // device may settle on a nearby size.
    snd_pcm_uframes_t buffer = period * c.periods;
    if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if (rc >= 0) rc = snd_pcm_hw_params(pcm, hw);
    if (rc < 0) return rc;
    // Read back after the parameters are installed, as the sizes in force may differ from those
    // asked for.
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    // The start threshold set below is twice the buffer, more than can be queued, so no write
    // starts the stream by itself.
    rc = snd_pcm_sw_params_current(pcm, sw);
    // Started explicitly; woken once a period is free.
    if (rc >= 0) rc = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer * 2);
    if (rc >= 0) rc = snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    if (rc >= 0) rc = snd_pcm_sw_params(pcm, sw);
    if (rc < 0) return rc;
    period_frames_ = static_cast<std::uint32_t>(period);
    buffer_frames_ = static_cast<std::uint32_t>(buffer);
    const int n = snd_pcm_poll_descriptors_count(pcm);
    if (n < 0) return n;
    // One slot more than the PCM needs, for the wake descriptor.
    h_->fds.resize(static_cast<std::size_t>(n) + 1);
    rc = snd_pcm_poll_descriptors(pcm, h_->fds.data(), static_cast<unsigned>(n));
    if (rc < 0) return rc;
    h_->fds[static_cast<std::size_t>(n)] = pollfd{h_->wake_fd, POLLIN, 0};
    return snd_pcm_prepare(pcm);
}

int AlsaPcm::start() {
    return snd_pcm_start(h_->pcm);
}

int AlsaPcm::wait(int timeout_ms) {
    // Needs a successful configure() first: fds is empty until then, and the subtraction would
    // wrap.
    const std::size_t n = h_->fds.size() - 1;
    for (auto& f : h_->fds) f.revents = 0;
    const int rc = ::poll(h_->fds.data(), h_->fds.size(), timeout_ms);
    // A signal counts as a wait that ended early, not as an error.
    if (rc < 0) return errno == EINTR ? 0 : -errno;
    if (rc == 0) return 0;
    // Checked before the PCM, so an interrupt wins even when frames could be written. One read
    // resets the eventfd's counter, so several interrupts end a single wait.
    if (h_->fds[n].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(h_->wake_fd, &v, sizeof v);
        return 0;
    }
    unsigned short revents = 0;
    // The raw poll bits of a PCM need not mean what they say, so ALSA translates them; the wake
    // slot is left out.
    const int e =
        snd_pcm_poll_descriptors_revents(h_->pcm, h_->fds.data(), static_cast<unsigned>(n), &revents);
    if (e < 0) return e;
    if (revents & (POLLERR | POLLNVAL)) {
        // An underrun shows as POLLERR; the next avail() recovers it.
        return snd_pcm_state(h_->pcm) == SND_PCM_STATE_XRUN ? 1 : -EIO;
    }
    return (revents & POLLOUT) ? 1 : 0;
}

void AlsaPcm::interrupt() noexcept {
    // An eventfd takes exactly 8 bytes. The count stays until read, so an interrupt sent before
    // wait() begins still ends it.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(h_->wake_fd, &one, sizeof one);
}

long AlsaPcm::avail() {
    snd_pcm_sframes_t a = snd_pcm_avail_update(h_->pcm);
    // -EPIPE is an underrun and -ESTRPIPE a system suspend; after recovery the free space is asked
    // for again.
    if (a == -EPIPE || a == -ESTRPIPE) {
        const int rc = snd_pcm_recover(h_->pcm, static_cast<int>(a), 1);
        if (rc < 0) return rc;
        a = snd_pcm_avail_update(h_->pcm);
    }
    return static_cast<long>(a);
}

long AlsaPcm::write(std::span<const std::uint8_t> bytes, std::uint32_t frames) {
    // The count is in frames, and bytes must hold them all: 441 stereo S16 frames take 1764 bytes.
    // The size of the span is not checked here.
    snd_pcm_sframes_t w = snd_pcm_writei(h_->pcm, bytes.data(), frames);
    if (w == -EPIPE || w == -ESTRPIPE) {
        const int rc = snd_pcm_recover(h_->pcm, static_cast<int>(w), 1);
        if (rc < 0) return rc;
        w = snd_pcm_writei(h_->pcm, bytes.data(), frames);
        // Recovery leaves the PCM prepared but not running, and the start threshold is out of
        // reach, so this branch starts it.
        if (w >= 0 && snd_pcm_state(h_->pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(h_->pcm);
    }
    // A full buffer is not an error: nothing was taken, and the caller can wait() and retry.
    if (w == -EAGAIN) return 0;
    return static_cast<long>(w);
}

void AlsaPcm::stop() noexcept {
    snd_pcm_drop(h_->pcm);
}

}  // namespace velmora::platform
