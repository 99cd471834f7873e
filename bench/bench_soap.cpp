// One SOAP round trip (GetTransportInfo) against a real renderer, as the
// program makes it: a fresh client per call, the full envelope, the answer
// read and checked. bench/soap_vs_curl.sh starts gmediarender in a network
// namespace, runs this and curl against the same control URL and prints the
// ratio.
//
//   VELMORA_SOAP_URL=http://<renderer>/upnp/control/rendertransport1 bench_soap
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/log.hpp"
#include "renderers/device_url.hpp"
#include "upnp/soap.hpp"

namespace {

void BM_SoapRoundTrip(benchmark::State& state) {
    const char* url = std::getenv("VELMORA_SOAP_URL");
    if (!url || !*url) {
        state.SkipWithError("VELMORA_SOAP_URL is not set (run bench/soap_vs_curl.sh)");
        return;
    }
    const auto control = velmora::renderers::DeviceUrl::location(url);
    if (!control) {
        state.SkipWithError("VELMORA_SOAP_URL is not a device URL");
        return;
    }
    for (auto _ : state) {
        auto body = velmora::upnp::send_soap_action(*control, velmora::upnp::kAvTransport, "GetTransportInfo",
                                                    "<InstanceID>0</InstanceID>");
        if (!body) {
            state.SkipWithError(body.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(body->size());
    }
}
BENCHMARK(BM_SoapRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
