#pragma once
// The ALSA devices the exclusive-play tests define (no sound card here).
// ALSA reads its configuration once per process: one file for the suite.
//   velmora_out      a `file` PCM over `null`: records every byte it is given
//   velmora_mono     a one-channel `multi` PCM: refuses every stereo layout
//   velmora_dop      a DoP DAC (the test plugin: 32-bit words at the DoP
//                    carrier rates of DSD64/128 only), recorded like velmora_out
//   velmora_card:N   the test plugin as sound card N (a CARD argument, as hw: has)
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::app::test {

inline const std::filesystem::path& exclusive_alsa_dir() {
    static const std::filesystem::path dir = [] {
        namespace fs = std::filesystem;
        fs::path d = fs::temp_directory_path() / ("velmora-alsa-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::ofstream(d / "asound.conf")
            << "pcm_type.velmora_test { lib \"" << VELMORA_TEST_ALSA_PCM_PLUGIN << "\" }\n"
            << "pcm.null { type null }\n"
            << "pcm.velmora_out { type file; slave.pcm \"null\"; file \"" << (d / "out.raw").string()
            << "\"; format \"raw\"; hint { show on; description \"Velmora Test DAC\" } }\n"
            << "pcm.velmora_mono { type multi; slaves.a { pcm \"null\"; channels 1 } "
               "bindings.0 { slave a; channel 0 } }\n"
            << "pcm.velmora_dop_dac { type velmora_test; formats [ \"S32_LE\" ]; rates [ 176400 352800 ] }\n"
            << "pcm.velmora_dop { type file; slave.pcm \"velmora_dop_dac\"; file \""
            << (d / "dop.raw").string() << "\"; format \"raw\" }\n"
            << "pcm.velmora_card { @args [ CARD ] @args.CARD { type string; default \"0\" } "
               "type velmora_test; formats [ \"S16_LE\" \"S32_LE\" ]; rates [ 44100 48000 ] }\n";
        ::setenv("ALSA_CONFIG_PATH", (d / "asound.conf").c_str(), 1);
        return d;
    }();
    return dir;
}

}  // namespace velmora::app::test
