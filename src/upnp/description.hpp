#pragma once
// UPnP device descriptions: the XML walk (no DTD, no entity expansion beyond
// the predefined ones), the pick of the renderer device, OpenHome service
// classification, URL resolution against the LOCATION, and the identity
// helpers that fold a fresh description into a known renderer. Pure; no
// network, no locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "renderers/device_url.hpp"
#include "renderers/renderer_record.hpp"
#include "renderers/renderer_state.hpp"

namespace velmora::upnp {

using renderers::OpenHomeServices;
using renderers::Renderer;
using renderers::UpnpServiceInfo;

struct DescriptionDevice {
    std::string device_type;
    std::string friendly_name;
    std::string manufacturer;
    std::string model_name;
    std::string udn;
    std::string avtransport_control_url;
    std::string rendering_control_url;
    std::string group_rendering_control_url;
    std::string connection_manager_control_url;
    std::string openhome_playlist_control_url;
    std::string icon_url;
    std::uint32_t best_icon_width = 0;
    std::vector<std::size_t> children;
};

struct DescriptionService {
    std::string service_type;
    std::string control_url;
    std::string event_sub_url;
    std::string scpd_url;
};

struct DescriptionTree {
    std::vector<DescriptionDevice> devices;
    std::vector<DescriptionService> services;
    std::string url_base;  // the root's <URLBase>, as written
};

struct ParsedDescription {
    std::string friendly_name;
    std::string udn;
    std::string manufacturer;
    std::string model_name;
    std::string avtransport_control_url;
    std::string rendering_control_url;
    std::string group_rendering_control_url;
    std::string connection_manager_control_url;
    std::string openhome_playlist_url;
    std::string icon_url;
    std::uint32_t icon_width = 0;
    std::string url_base;
};

std::optional<DescriptionTree> parse_description_tree(std::string_view xml);
std::size_t pick_renderer_device(const std::vector<DescriptionDevice>& devices, std::size_t index);
std::optional<ParsedDescription> parse_device_description(std::string_view xml);
// The readings of one parsed tree (it holds at least one device), so that a
// description is parsed once however much is read from it.
ParsedDescription parsed_description(const DescriptionTree& tree);
std::vector<UpnpServiceInfo> description_services(const DescriptionTree& tree);
std::string avtransport_scpd_url(const DescriptionTree& tree);
std::optional<std::string> bonded_satellite_name(const DescriptionTree& tree);
std::optional<std::string> bonded_satellite_name(std::string_view xml);
// Absolute URL text; "" for an empty URL or one that cannot be joined.
std::string resolve_description_url(std::string_view base, std::string_view url);
// What relative endpoint URLs of a description fetched from `location` are
// joined to: its <URLBase> when that is an absolute URL on the same host as
// `location` (read strictly), otherwise `location`.
std::string description_base_url(const renderers::DeviceUrl& location, std::string_view url_base);
// A description's endpoint as the URL to send to: `url` joined to `base`,
// read strictly and rebuilt, when its host is `host`.
std::optional<renderers::DeviceUrl> description_endpoint_url(std::string_view base, std::string_view host,
                                                             std::string_view url);

std::optional<std::string> openhome_service_kind(std::string_view service_type);
OpenHomeServices collect_openhome_services(const std::vector<UpnpServiceInfo>& services);
void apply_openhome_services(Renderer& r, const OpenHomeServices& services);
void merge_openhome_from(Renderer& r, const Renderer& other);
std::vector<std::string> openhome_service_names(const OpenHomeServices& services);
// "[OHDETECT] name='…' … other_oh_services=[…]" for a record just described.
std::string openhome_detection_line(const Renderer& r);
void log_openhome_detection(const Renderer& r);

bool is_dual_stack_player(std::string_view manufacturer, std::string_view model, std::string_view name);
std::optional<std::string> find_raat_twin_id(const renderers::RendererRegistry& registry, const Renderer& r);
// Takes the endpoints of a fresh description that are on the known device's
// address; true when a control or OpenHome playlist URL was taken over.
bool transport_preference(Renderer& known, const Renderer& described);
void merge_described_renderer(Renderer& known, const Renderer& described);
// A registered renderer described at another address (a new lease, a
// restart elsewhere, no byebye): its address, location and endpoints are
// the description's, which were checked against that address; its id,
// names and settings stay.
void follow_moved_renderer(Renderer& known, const Renderer& described);
bool is_sonos_style_control_url(const renderers::DeviceUrl& control_url, std::string_view host);

}  // namespace velmora::upnp
