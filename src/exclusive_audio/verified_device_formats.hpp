#pragma once
// Output formats the page has verified on the machine's own devices, one per
// device key, in verified-device-formats.json of the support directory. The
// store object keeps a cache, loaded on first use and authoritative
// afterwards; every save rewrites the file from it (atomically).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::exclusive_audio {

struct VerifiedDeviceFormat {
    std::string device_key;
    std::uint32_t sample_rate = 0;
    std::uint32_t bit_depth = 0;
    std::string format_type;
    std::optional<std::string> layout;
    std::optional<std::string> dsd_rate;
    bool operator==(const VerifiedDeviceFormat&) const = default;
};

struct VerifiedStore {
    std::map<std::string, VerifiedDeviceFormat> devices;
};

core::Result<VerifiedDeviceFormat> decode_verified_format(const core::Json& v);
core::OrderedJson encode_verified_format(const VerifiedDeviceFormat& f);

// "endpoint:<trimmed id>" or "name:<trimmed, ASCII-lower-cased name>".
std::string verified_format_device_key(std::string_view endpoint_id, std::string_view device_name);
// Reads the file as it is now (no cache).
VerifiedStore load_verified_store();

// The program's verified formats, owned by the application object; any thread.
class VerifiedFormatStore {
  public:
    std::optional<VerifiedDeviceFormat> get(const std::string& key);
    std::optional<VerifiedDeviceFormat> find(std::string_view endpoint_id, std::string_view device_name);
    bool is_dop_verified(std::string_view endpoint_id, std::string_view device_name,
                         std::string_view dsd_rate);
    // Errors: "mkdir verified formats: {}", "write verified formats: {}".
    core::Status save(VerifiedDeviceFormat record);

  private:
    VerifiedStore& loaded();  // under mutex_

    std::mutex mutex_;
    std::optional<VerifiedStore> store_;
};

}  // namespace velmora::exclusive_audio
