#pragma once
// A desktop playback object over an application state that holds the given
// renderers (managed by the page as the setup step does), with its own
// local server and no library. Server stopped, playback gone at destruction.
#include <memory>
#include <vector>

#include "app/desktop_harness.hpp"
#include "app/desktop_playback.hpp"
#include "commands/app_handle.hpp"
#include "commands/registry.hpp"
#include "shell/app_state_lock.hpp"

namespace velmora::app::test {

struct PlaybackRig {
    PlaybackRig(core::Runtime& runtime, commands::AppHandle& page,
                const std::vector<renderers::Renderer>& zones)
        : server(runtime, proxy::ProxyServerConfig{}) {
        shell::AppState s;
        s.renderer_state = std::make_shared<renderers::RendererState>();
        for (const auto& z : zones) s.renderer_state->lock_or_terminate()->renderers[z.id] = z;
        state = std::make_shared<shell::AppStateLock>(std::move(s));
        page.manage(std::string(commands::kAppStateName), state);
        playback =
            std::make_shared<DesktopPlayback>(page, state, server, get_volume, file_gate, verified_formats);
    }
    ~PlaybackRig() {
        server.stop();
        playback.reset();
    }

    proxy::LocalServer server;
    NoLibraryRoots roots;
    library::LibraryFileAccess file_gate{roots};
    upnp::GetVolumeSupport get_volume;
    exclusive_audio::VerifiedFormatStore verified_formats;
    std::shared_ptr<shell::AppStateLock> state;
    std::shared_ptr<DesktopPlayback> playback;
};

}  // namespace velmora::app::test
