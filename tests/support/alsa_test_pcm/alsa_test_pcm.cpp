// An ALSA PCM plugin for tests: a playback device that takes only the
// sample formats, rates and channel counts its configuration lists, the way
// a DAC's hardware parameters do, and discards what it is given. It plays
// as fast as it is fed: each look at its position has consumed what was
// written, up to one frame short of a whole buffer (a position that came
// round to where it was would read as no progress).
//
//   pcm_type.velmora_test { lib "/path/to/libasound_module_pcm_velmora_test.so" }
//   pcm.dac { type velmora_test; formats [ "S16_LE" "S32_LE" ]; rates [ 44100 48000 ] channels [ 2 ] }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct TestPcm {
    snd_pcm_ioplug_t io{};
    snd_pcm_uframes_t hw_ptr = 0;
    snd_pcm_uframes_t pending = 0;  // written, not yet consumed
};

int tp_start(snd_pcm_ioplug_t*) {
    return 0;
}
int tp_stop(snd_pcm_ioplug_t*) {
    return 0;
}
int tp_prepare(snd_pcm_ioplug_t* io) {
    auto* t = static_cast<TestPcm*>(io->private_data);
    t->hw_ptr = 0;
    t->pending = 0;
    return 0;
}
snd_pcm_sframes_t tp_pointer(snd_pcm_ioplug_t* io) {
    auto* t = static_cast<TestPcm*>(io->private_data);
    const snd_pcm_uframes_t step = std::min(t->pending, io->buffer_size - 1);
    t->pending -= step;
    t->hw_ptr = (t->hw_ptr + step) % io->buffer_size;
    return static_cast<snd_pcm_sframes_t>(t->hw_ptr);
}
snd_pcm_sframes_t tp_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t*, snd_pcm_uframes_t,
                              snd_pcm_uframes_t size) {
    static_cast<TestPcm*>(io->private_data)->pending += size;
    return static_cast<snd_pcm_sframes_t>(size);
}
int tp_close(snd_pcm_ioplug_t* io) {
    auto* t = static_cast<TestPcm*>(io->private_data);
    ::close(io->poll_fd);
    delete t;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = tp_start;
    c.stop = tp_stop;
    c.prepare = tp_prepare;
    c.pointer = tp_pointer;
    c.transfer = tp_transfer;
    c.close = tp_close;
    return c;
}();

// The values of a list node: strings go through `word`, integers as they are.
template <class WordFn>
int read_list(snd_config_t* node, std::vector<unsigned>& out, WordFn&& word) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, node) {
        snd_config_t* v = snd_config_iterator_entry(i);
        long n = 0;
        const char* s = nullptr;
        if (snd_config_get_integer(v, &n) == 0) {
            out.push_back(static_cast<unsigned>(n));
        } else if (snd_config_get_string(v, &s) == 0) {
            const int w = word(s);
            if (w < 0) return -EINVAL;
            out.push_back(static_cast<unsigned>(w));
        } else {
            return -EINVAL;
        }
    }
    return out.empty() ? -EINVAL : 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(velmora_test) {
    (void)root;
    std::vector<unsigned> formats, rates, channels{2};
    auto format_word = [](const char* s) { return static_cast<int>(snd_pcm_format_value(s)); };
    auto no_word = [](const char*) { return -1; };
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!std::strcmp(id, "comment") || !std::strcmp(id, "type") || !std::strcmp(id, "hint")) continue;
        int rc = -EINVAL;
        if (!std::strcmp(id, "formats")) rc = read_list(n, formats, format_word);
        if (!std::strcmp(id, "rates")) rc = read_list(n, rates, no_word);
        if (!std::strcmp(id, "channels")) {
            channels.clear();
            rc = read_list(n, channels, no_word);
        }
        if (rc < 0) {
            SNDERR("bad field %s", id);
            return rc;
        }
    }
    if (formats.empty() || rates.empty() || stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
    auto* t = new TestPcm;
    t->io.version = SND_PCM_IOPLUG_VERSION;
    t->io.name = "velmora test pcm";
    t->io.callback = &kCallbacks;
    t->io.private_data = t;
    t->io.poll_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    t->io.poll_events = POLLOUT;
    int rc = snd_pcm_ioplug_create(&t->io, name, stream, mode);
    if (rc < 0) {
        ::close(t->io.poll_fd);
        delete t;
        return rc;
    }
    const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    rc = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    if (rc >= 0)
        rc = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_FORMAT,
                                           static_cast<unsigned>(formats.size()), formats.data());
    if (rc >= 0)
        rc = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_CHANNELS,
                                           static_cast<unsigned>(channels.size()), channels.data());
    if (rc >= 0)
        rc = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_RATE,
                                           static_cast<unsigned>(rates.size()), rates.data());
    if (rc >= 0) rc = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
    if (rc >= 0) rc = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    if (rc < 0) {
        snd_pcm_ioplug_delete(&t->io);
        return rc;
    }
    *pcmp = t->io.pcm;
    return 0;
}
SND_PCM_PLUGIN_SYMBOL(velmora_test);
}
