// The renderer record as the page reads it.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "renderers/renderer_record.hpp"

namespace velmora::renderers {
namespace {

TEST(RendererRecord, DefaultRecordGolden) {
    Renderer r;
    EXPECT_EQ(renderers_compact(std::vector<Renderer>{r}),
              "[{\"id\":\"\",\"name\":\"\",\"location\":\"\",\"control_url\":\"\",\"volume_url\":\"\",\"cm_"
              "url\":\"\","
              "\"ip\":\"\",\"model\":\"\",\"manufacturer\":\"\",\"transport_type\":\"upnp\","
              "\"openhome_playlist_url\":\"\",\"raat_probed\":false,\"is_roon_ready\":false,"
              "\"uses_stop_for_pause\":false,\"sink_protocols\":[],\"caps\":null,\"can_play\":false,"
              "\"fixed_volume\":false,\"icon_url\":\"\",\"resync_delay_ms\":0,\"gapless_enabled\":true,"
              "\"avt_supports_set_next\":false,\"discovery_unstable\":false,\"picker_selectable\":true}]");
    EXPECT_EQ(r.to_json().size(), 24u);
    EXPECT_EQ(renderers_compact({}), "[]");
    EXPECT_EQ(renderers_indented({}), "[]");
}

TEST(RendererRecord, FullRecordGolden) {
    Renderer r;
    r.id = "uuid-1";
    r.name = "Küche \"A\"";
    r.oh_services = OpenHomeServices{};
    r.oh_services->info = UpnpServiceInfo{"urn:av-openhome-org:service:Info:1", "/i", "/ie"};
    r.oh_services->playlist = UpnpServiceInfo{"urn:av-openhome-org:service:Playlist:1", "/p", "/pe"};
    r.oh_services->volume = UpnpServiceInfo{"urn:av-openhome-org:service:Volume:1", "/v", "/ve"};
    r.oh_playlist_detected = "/p";
    r.orvanta_ipc_port = 0;
    r.raat_port = 9200;
    r.sink_protocols = {"http-get:*:audio/flac:*"};
    r.caps = SinkProtocols{{ProtocolInfoEntry{"http-get:*:audio/flac:*", "http-get", "*", "audio/flac",
                                              std::nullopt, std::nullopt, 44100, std::nullopt, std::nullopt}},
                           {"audio/flac"},
                           {},
                           false};
    r.custom_name = "";
    r.audio_device_id = "hw:1";
    r.intelligence_match = "certified";
    r.intelligence_transport = "upnp";
    r.discovery_failure_kind = "keepalive_failure";
    r.discovery_hint = "h";
    r.picker_disabled_reason = "p";
    r.next_uri = "never written";
    r.last_successful_strategy = "\"BareUriProxied\"";
    const std::string expected =
        "{\"id\":\"uuid-1\",\"name\":\"Küche "
        "\\\"A\\\"\",\"location\":\"\",\"control_url\":\"\",\"volume_url\":\"\","
        "\"cm_url\":\"\",\"ip\":\"\",\"model\":\"\",\"manufacturer\":\"\",\"transport_type\":\"upnp\","
        "\"openhome_playlist_url\":\"\",\"oh_services\":{\"playlist\":{\"service_type\":"
        "\"urn:av-openhome-org:service:Playlist:1\",\"control_url\":\"/p\",\"event_sub_url\":\"/"
        "pe\"},\"volume\":{"
        "\"service_type\":\"urn:av-openhome-org:service:Volume:1\",\"control_url\":\"/"
        "v\",\"event_sub_url\":\"/ve\"},"
        "\"info\":{\"service_type\":\"urn:av-openhome-org:service:Info:1\",\"control_url\":\"/"
        "i\",\"event_sub_url\":"
        "\"/ie\"}},\"oh_playlist_detected\":\"/"
        "p\",\"orvanta_ipc_port\":0,\"raat_port\":9200,\"raat_probed\":false,"
        "\"is_roon_ready\":false,\"uses_stop_for_pause\":false,\"sink_protocols\":[\"http-get:*:audio/"
        "flac:*\"],"
        "\"caps\":{\"entries\":[{\"raw\":\"http-get:*:audio/"
        "flac:*\",\"protocol\":\"http-get\",\"network\":\"*\","
        "\"mime\":\"audio/flac\",\"dlna_pn\":null,\"dlna_flags\":null,\"rate\":44100,\"channels\":null,"
        "\"bits_per_sample\":null}],\"mime_types\":[\"audio/flac\"],\"dlna_profiles\":[],"
        "\"advertises_native_dsd\":false},\"can_play\":false,\"fixed_volume\":false,\"icon_url\":\"\","
        "\"custom_name\":\"\",\"audio_device_id\":\"hw:1\",\"resync_delay_ms\":0,\"gapless_enabled\":true,"
        "\"avt_supports_set_next\":false,\"intelligence_match\":\"certified\",\"intelligence_transport\":"
        "\"upnp\","
        "\"discovery_unstable\":false,\"discovery_failure_kind\":\"keepalive_failure\",\"discovery_hint\":"
        "\"h\","
        "\"picker_selectable\":true,\"picker_disabled_reason\":\"p\"}";
    EXPECT_EQ(core::dump_compact(r.to_json()), expected);
    // Both writers carry the same value.
    auto compact = core::parse_json(renderers_compact(std::vector<Renderer>{r}));
    auto indented = core::parse_json(renderers_indented(std::vector<Renderer>{r}));
    ASSERT_TRUE(compact && indented);
    EXPECT_EQ(*compact, *indented);
    EXPECT_NE(renderers_indented(std::vector<Renderer>{r}).find("\n  {\n    \"id\": \"uuid-1\","),
              std::string::npos);
}

TEST(RendererRecord, EndpointsAreWrittenAsTheirTextAndOnlyTheRecordsHostIsHeld) {
    Renderer r;
    r.ip = "192.0.2.4";
    r.control_url = DeviceUrl::on_host("http://192.0.2.4:49152/avt", r.ip);
    r.openhome_playlist_url = DeviceUrl::on_host("http://192.0.2.4:49152/pl", r.ip);
    r.volume_url = DeviceUrl::on_host("http://192.0.2.99/rc", r.ip);
    EXPECT_FALSE(r.volume_url);
    const auto j = r.to_json();
    EXPECT_EQ(j["control_url"], "http://192.0.2.4:49152/avt");
    EXPECT_EQ(j["openhome_playlist_url"], "http://192.0.2.4:49152/pl");
    EXPECT_EQ(j["volume_url"], "");
    EXPECT_EQ(j["cm_url"], "");
}

TEST(RendererRecord, EmptyOpenHomeRecordIsAnEmptyObject) {
    Renderer r;
    r.oh_services = OpenHomeServices{};
    EXPECT_NE(core::dump_compact(r.to_json()).find("\"oh_services\":{},"), std::string::npos);
    EXPECT_NE(renderers_indented(std::vector<Renderer>{r}).find("\"oh_services\": {},"), std::string::npos);
}

}  // namespace
}  // namespace velmora::renderers
