/*
 * Keeps verified output formats in a map that is filled from a JSON file and written back whole by
 * save(). Lookups take the store's mutex and go through loaded(), which fills the cache on first
 * use; find() also builds the key from the endpoint id or the device name. The decoder and encoder
 * must agree on field names for a saved record to load again.
 */
#include "exclusive_audio/verified_device_formats.hpp"

#include <filesystem>
#include <system_error>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace velmora::exclusive_audio {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "verified-device-formats.json";
constexpr const char* kTarget = "velmora_connector_core::verified_device_formats";

// Returns a copy, so the caller's result stays valid after the mutex is released and a later save
// replaces the record.
std::optional<VerifiedDeviceFormat> lookup(VerifiedStore& s, const std::string& key) {
    auto it = s.devices.find(key);
    if (it == s.devices.end()) return std::nullopt;
    return it->second;
}

// The debug form of an optional text: None, or Some("...") with quotes,
// backslashes and control characters escaped.
std::string debug_optional(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(\"";
    for (char ch : *v) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    out += "\")";
    return out;
}

}  // namespace

// Returns the first error met, so a record is either decoded in full or rejected. An error in
// reading layout or dsd_rate rejects it too, although both may be empty.
core::Result<VerifiedDeviceFormat> decode_verified_format(const core::Json& v) {
    auto rr = core::RecordReader::open(
        v, "struct VerifiedDeviceFormat",
        {"device_key", "sample_rate", "bit_depth", "format_type", "layout", "dsd_rate"}, 4);
    if (!rr) return std::unexpected(rr.error());
    VerifiedDeviceFormat f;
    auto key = rr->required<std::string>("device_key");
    if (!key) return std::unexpected(key.error());
    auto rate = rr->required<std::uint32_t>("sample_rate");
    if (!rate) return std::unexpected(rate.error());
    auto bits = rr->required<std::uint32_t>("bit_depth");
    if (!bits) return std::unexpected(bits.error());
    auto type = rr->required<std::string>("format_type");
    if (!type) return std::unexpected(type.error());
    auto layout = rr->optional<std::string>("layout");
    if (!layout) return std::unexpected(layout.error());
    auto dsd = rr->optional<std::string>("dsd_rate");
    if (!dsd) return std::unexpected(dsd.error());
    f.device_key = std::move(*key);
    f.sample_rate = *rate;
    f.bit_depth = *bits;
    f.format_type = std::move(*type);
    f.layout = std::move(*layout);
    f.dsd_rate = std::move(*dsd);
    return f;
}

core::OrderedJson encode_verified_format(const VerifiedDeviceFormat& f) {
    core::OrderedJson o = core::OrderedJson::object();
    o["device_key"] = f.device_key;
    o["sample_rate"] = f.sample_rate;
    o["bit_depth"] = f.bit_depth;
    o["format_type"] = f.format_type;
    core::put_optional(o, "layout", f.layout);
    core::put_optional(o, "dsd_rate", f.dsd_rate);
    return o;
}

// The prefix keeps ids and names from colliding in the one map. An id that is blank after trimming
// falls back to the name, so an id of two spaces with the name " My DAC " gives "name:my dac". Ids
// keep their case, and non-ASCII letters in names are left as they are.
std::string verified_format_device_key(std::string_view endpoint_id, std::string_view device_name) {
    auto id = core::trim_unicode(endpoint_id);
    if (!id.empty()) return "endpoint:" + std::string(id);
    std::string name(core::trim_unicode(device_name));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return "name:" + name;
}

// A failure on the way, from an unreadable file to a missing devices object, ends in an empty
// store and no error for the caller.
VerifiedStore load_verified_store() {
    VerifiedStore store;
    auto text = core::read_file_text(core::support_dir() / kFile);
    if (!text || !*text) return store;
    auto v = core::parse_json(**text);
    if (!v || !v->is_object()) return store;
    auto devices = v->find("devices");
    if (devices == v->end() || !devices->is_object()) return store;
    // One bad record is skipped; the others stay.
    for (auto it = devices->begin(); it != devices->end(); ++it) {
        if (core::is_parse_note(it.key())) continue;
        auto f = decode_verified_format(*it);
        // The record is filed under the JSON member's name, not under its own device_key field.
        if (f)
            store.devices.emplace(it.key(), std::move(*f));
        else
            VLOG_WARN(kTarget, "[VerifiedFormat] skipped unreadable record '{}': {}", it.key(),
                      f.error().text());
    }
    return store;
}

// An empty store is cached as well, so the file is not read again. The returned reference points
// into store_ and may be used only while mutex_ is held.
VerifiedStore& VerifiedFormatStore::loaded() {
    if (!store_) store_ = load_verified_store();
    return *store_;
}

std::optional<VerifiedDeviceFormat> VerifiedFormatStore::get(const std::string& key) {
    std::lock_guard lk(mutex_);
    return lookup(loaded(), key);
}

// A record under the endpoint id wins; otherwise the one saved under the device name alone is
// tried. With a blank id both lookups use the same name key.
std::optional<VerifiedDeviceFormat> VerifiedFormatStore::find(std::string_view endpoint_id,
                                                              std::string_view device_name) {
    std::lock_guard lk(mutex_);
    auto& s = loaded();
    if (auto f = lookup(s, verified_format_device_key(endpoint_id, device_name))) return f;
    return lookup(s, verified_format_device_key("", device_name));
}

bool VerifiedFormatStore::is_dop_verified(std::string_view endpoint_id, std::string_view device_name,
                                          std::string_view dsd_rate) {
    // find() takes the mutex itself, and std::mutex is not recursive, so this method must not hold
    // it here.
    auto f = find(endpoint_id, device_name);
    return f && f->format_type == "dop" && f->dsd_rate && *f->dsd_rate == dsd_rate;
}

core::Status VerifiedFormatStore::save(VerifiedDeviceFormat record) {
    std::lock_guard lk(mutex_);
    auto& s = loaded();
    VLOG_INFO(kTarget, "[VerifiedFormat] saved device_key={} rate={} bits={} type={} layout={}",
              record.device_key, record.sample_rate, record.bit_depth, record.format_type,
              debug_optional(record.layout));
    // Copied first, because the record is moved into the map in the same call that needs the key.
    const std::string key = record.device_key;
    s.devices.insert_or_assign(key, std::move(record));
    const fs::path path = core::support_dir() / kFile;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return core::fail(fmt::format("mkdir verified formats: {}", ec.message()));
    core::OrderedJson devices = core::OrderedJson::object();
    for (const auto& [k, f] : s.devices) devices[k] = encode_verified_format(f);
    core::OrderedJson top = core::OrderedJson::object();
    top["devices"] = std::move(devices);
    core::StateFileOptions opts;
    opts.refuse_empty = false;
    auto st = core::write_json_file(path, top, opts);
    if (!st) return core::fail(fmt::format("write verified formats: {}", st.error().text()));
    return {};
}

}  // namespace velmora::exclusive_audio
