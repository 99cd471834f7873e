/*
 * Starts a renderer through the harness and polls its description URL until a fetch succeeds; a
 * failed start is returned at once, without polling.
 */
#include "support/netns_renderer/described_renderer.hpp"

#include "support/checked_url.hpp"
#include "support/eventually.hpp"
#include "upnp/description_fetch.hpp"

namespace velmora::test {

core::Result<renderers::Renderer> describe(const Renderer& started) {
    core::Result<renderers::Renderer> described = core::fail("not asked");
    eventually_polled([&] {
        // Each try overwrites the last, so giving up returns the latest fetch's error.
        return (described = upnp::fetch_device_description(test::checked_url(started.description_url)))
            .has_value();
    });
    return described;
}

core::Result<renderers::Renderer> start_described_renderer(NetnsHarness& ns, const RendererOptions& options) {
    auto started = ns.start_gmediarender(options);
    if (!started) return core::fail(started.error());
    return describe(*started);
}

}  // namespace velmora::test
