#pragma once
// A playback engine over the fakes: no renderer answers, no page; for tests
// of what runs before a renderer is asked (the local-file checks).
#include "playback/fakes.hpp"
#include "playback/playback_engine.hpp"

namespace velmora::playback::test {

struct EngineOnFakes {
    renderers::RendererState registry;
    FakePage page;
    FakeRegistrar registrar;
    FakeStore store;
    FakeControl control;
    FakeClock clock;
    PlaybackEngine engine{{.registry = registry,
                           .page = page,
                           .proxy = registrar,
                           .control = control,
                           .store = store,
                           .clock = clock}};
};

}  // namespace velmora::playback::test
