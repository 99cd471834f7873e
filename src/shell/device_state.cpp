/*
 * Loads and saves four JSON files under the state directory, and makes UTC timestamps and the
 * 32-byte stream secret. A load goes through read_state_json, takes entries one at a time, logs
 * and leaves out those that fail, then has keep_copy_aside preserve the file before a later save
 * drops them. A save rebuilds the whole file from the value passed in. Nothing is cached or locked
 * here, so callers must keep load, change and save sequences from overlapping.
 */
#include "shell/device_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <chrono>
#include <random>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "discovery/network_interfaces.hpp"

namespace velmora::shell {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPinnedFile = "pinned_device_ips.json";
constexpr const char* kNamesFile = "device_names.json";
constexpr const char* kSettingsFile = "device_settings.json";
constexpr const char* kProfilesFile = "device_sync_profiles.json";

// An empty list or map is a normal state here, for example once the last entry is removed, so the
// writer is told to accept it.
core::StateFileOptions state_options() {
    core::StateFileOptions o;
    o.refuse_empty = false;
    return o;
}

// The file's JSON value; nullopt when missing or not JSON. An unreadable file
// stays on disk; the next save keeps it aside as "<name>.bak".
std::optional<core::Json> read_state_json(const char* name) {
    auto text = core::read_file_text(state_dir() / name);
    // A failed read and a read that produced no text both give nullopt without a log line; only
    // bad JSON is logged.
    if (!text || !*text) return std::nullopt;
    auto v = core::parse_json(**text);
    if (!v) {
        VLOG_WARN(kStateLogTarget, "[State] {} unreadable ({}) — starting empty", name, v.error().text());
        return std::nullopt;
    }
    return std::move(*v);
}

void log_skipped(const char* file, const std::string& key, const core::Error& e) {
    VLOG_WARN(kStateLogTarget, "[State] {}: skipped entry '{}': {}", file, key, e.text());
}

// A load that skipped entries: the next save writes the file without them,
// so the file as it is now is kept as "<name>.bak" first.
void keep_copy_aside(const char* name) {
    // Copies the text as it stands on disk, so this has to run before a save replaces the file. A
    // failure is only logged, and the load that called this still returns the entries it could
    // read.
    auto path = state_dir() / name;
    auto text = core::read_file_text(path);
    if (!text || !*text) return;
    fs::path bak = path;
    bak += ".bak";
    core::StateFileOptions raw;
    raw.refuse_empty = false;
    raw.validate_json = false;
    if (auto st = core::write_file_atomic(bak, **text, raw); !st)
        VLOG_WARN(kStateLogTarget, "[State] {}: could not keep a copy aside: {}", name, st.error().text());
}

template <class J>
core::Status save_value(const char* name, const J& value) {
    return core::write_json_file(state_dir() / name, value, state_options());
}

}  // namespace

fs::path state_dir() {
    return core::state_dir();
}

// Stops at the first field that fails, so no half-filled record gets out. Absent fields take
// defaults: an empty object gives a delay of 0, gapless on and no strategy.
core::Result<DeviceSettings> decode_device_settings(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct DeviceSettings",
                                       {"resync_delay_ms", "gapless_enabled", "last_successful_strategy"}, 0);
    if (!rr) return std::unexpected(rr.error());
    DeviceSettings s;
    auto delay = rr->value_or<std::uint32_t>("resync_delay_ms", 0);
    if (!delay) return std::unexpected(delay.error());
    auto gapless = rr->value_or<bool>("gapless_enabled", true);
    if (!gapless) return std::unexpected(gapless.error());
    auto strategy = rr->optional<std::string>("last_successful_strategy");
    if (!strategy) return std::unexpected(strategy.error());
    s.resync_delay_ms = *delay;
    s.gapless_enabled = *gapless;
    s.last_successful_strategy = std::move(*strategy);
    return s;
}

core::OrderedJson encode_device_settings(const DeviceSettings& s) {
    core::OrderedJson o = core::OrderedJson::object();
    o["resync_delay_ms"] = s.resync_delay_ms;
    o["gapless_enabled"] = s.gapless_enabled;
    core::put_optional(o, "last_successful_strategy", s.last_successful_strategy);
    return o;
}

// The first three fields must be present; the two time texts fall back to empty strings and the
// other three stay unset when absent. One bad field fails this profile alone, and
// load_device_sync_profiles goes on with the rest.
core::Result<DeviceSyncProfile> decode_sync_profile(const core::Json& v) {
    auto rr = core::RecordReader::open(v, "struct DeviceSyncProfile",
                                       {"display_name", "offset_ms", "measurement_count", "last_measured",
                                        "last_corrected", "udn", "friendly_name", "last_measured_epoch"},
                                       3);
    if (!rr) return std::unexpected(rr.error());
    DeviceSyncProfile p;
    auto name = rr->required<std::string>("display_name");
    if (!name) return std::unexpected(name.error());
    auto offset = rr->required<std::int64_t>("offset_ms");
    if (!offset) return std::unexpected(offset.error());
    auto count = rr->required<std::uint32_t>("measurement_count");
    if (!count) return std::unexpected(count.error());
    auto measured = rr->value_or<std::string>("last_measured", "");
    if (!measured) return std::unexpected(measured.error());
    auto corrected = rr->value_or<std::string>("last_corrected", "");
    if (!corrected) return std::unexpected(corrected.error());
    auto udn = rr->optional<std::string>("udn");
    if (!udn) return std::unexpected(udn.error());
    auto friendly = rr->optional<std::string>("friendly_name");
    if (!friendly) return std::unexpected(friendly.error());
    auto epoch = rr->optional<std::int64_t>("last_measured_epoch");
    if (!epoch) return std::unexpected(epoch.error());
    p.display_name = std::move(*name);
    p.offset_ms = *offset;
    p.measurement_count = *count;
    p.last_measured = std::move(*measured);
    p.last_corrected = std::move(*corrected);
    p.udn = std::move(*udn);
    p.friendly_name = std::move(*friendly);
    p.last_measured_epoch = *epoch;
    return p;
}

core::OrderedJson encode_sync_profile(const DeviceSyncProfile& p) {
    core::OrderedJson o = core::OrderedJson::object();
    o["display_name"] = p.display_name;
    o["offset_ms"] = p.offset_ms;
    o["measurement_count"] = p.measurement_count;
    o["last_measured"] = p.last_measured;
    o["last_corrected"] = p.last_corrected;
    return o;
}

std::vector<std::string> load_pinned_ips() {
    std::vector<std::string> out;
    auto v = read_state_json(kPinnedFile);
    if (!v || !v->is_array()) return out;
    bool skipped = false;
    for (const auto& e : *v) {
        // The type test comes first, so get<std::string>() is not asked to convert a number or an
        // object.
        if (e.is_string() && discovery::is_address_or_host_name(e.get<std::string>())) {
            out.push_back(e.get<std::string>());
        } else {
            log_skipped(kPinnedFile, core::describe_json(e), core::Error("expected an address or host name"));
            skipped = true;
        }
    }
    if (skipped) keep_copy_aside(kPinnedFile);
    return out;
}

core::Status save_pinned_ips(const std::vector<std::string>& ips) {
    core::OrderedJson arr = core::OrderedJson::array();
    for (const auto& ip : ips) arr.push_back(ip);
    return save_value(kPinnedFile, arr);
}

void add_pinned_ip(const std::string& ip) {
    // Only an address or a host name may name a probe target.
    if (!discovery::is_address_or_host_name(ip)) {
        VLOG_WARN(kStateLogTarget, "Pinned device IP refused: not an address or host name");
        return;
    }
    auto list = load_pinned_ips();
    // The match is on exact text, so two spellings of one host count as different pins. A repeat
    // returns before the save.
    for (const auto& e : list)
        if (e == ip) return;
    list.push_back(ip);
    (void)save_pinned_ips(list);
    VLOG_INFO(kStateLogTarget, "Pinned device IP: {} (total pinned: {})", ip, list.size());
}

DeviceNamesMap load_device_names() {
    DeviceNamesMap out;
    auto v = read_state_json(kNamesFile);
    if (!v || !v->is_object()) return out;
    bool skipped = false;
    for (auto it = v->begin(); it != v->end(); ++it) {
        // Keys that is_parse_note recognises are not device entries. They are passed over without
        // setting skipped, so they neither reach the log nor cause a .bak copy.
        if (core::is_parse_note(it.key())) continue;
        if (it->is_string()) {
            out.emplace(it.key(), it->get<std::string>());
        } else {
            log_skipped(kNamesFile, it.key(), core::Error("expected a string"));
            skipped = true;
        }
    }
    if (skipped) keep_copy_aside(kNamesFile);
    return out;
}

core::Status save_device_names(const DeviceNamesMap& names) {
    core::OrderedJson o = core::OrderedJson::object();
    // Copying the unordered map into a std::map adds the keys in sorted order, so the file's order
    // does not depend on hashing.
    for (const auto& [id, name] : std::map<std::string, std::string>(names.begin(), names.end()))
        o[id] = name;
    return save_value(kNamesFile, o);
}

DeviceSettingsMap load_device_settings() {
    DeviceSettingsMap out;
    auto v = read_state_json(kSettingsFile);
    if (!v || !v->is_object()) return out;
    bool skipped = false;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (core::is_parse_note(it.key())) continue;
        // A record that does not decode drops its device from the map, so the caller sees that id
        // as one without stored settings.
        auto s = decode_device_settings(*it);
        if (s) {
            out.emplace(it.key(), std::move(*s));
        } else {
            log_skipped(kSettingsFile, it.key(), s.error());
            skipped = true;
        }
    }
    if (skipped) keep_copy_aside(kSettingsFile);
    return out;
}

core::Status save_device_settings(const DeviceSettingsMap& settings) {
    core::OrderedJson o = core::OrderedJson::object();
    for (const auto& [id, s] : std::map<std::string, DeviceSettings>(settings.begin(), settings.end()))
        o[id] = encode_device_settings(s);
    return save_value(kSettingsFile, o);
}

DeviceSyncProfiles load_device_sync_profiles() {
    DeviceSyncProfiles out;
    auto v = read_state_json(kProfilesFile);
    if (!v || !v->is_object()) return out;
    // Profiles sit one level down, under a "profiles" member that maps ids to records. If it is
    // absent or not an object, the result is empty.
    auto it = v->find("profiles");
    if (it == v->end() || !it->is_object()) return out;
    bool skipped = false;
    for (auto p = it->begin(); p != it->end(); ++p) {
        if (core::is_parse_note(p.key())) continue;
        auto prof = decode_sync_profile(*p);
        if (prof) {
            out.profiles.emplace(p.key(), std::move(*prof));
        } else {
            log_skipped(kProfilesFile, p.key(), prof.error());
            skipped = true;
        }
    }
    if (skipped) keep_copy_aside(kProfilesFile);
    return out;
}

core::Status save_device_sync_profiles(const DeviceSyncProfiles& profiles) {
    core::OrderedJson map = core::OrderedJson::object();
    for (const auto& [id, p] : profiles.profiles) map[id] = encode_sync_profile(p);
    core::OrderedJson o = core::OrderedJson::object();
    o["profiles"] = std::move(map);
    auto st = save_value(kProfilesFile, o);
    if (!st) {
        // The error code tells the two stages apart: a failed replacement of the target is
        // prefixed "rename: ", other failures "write tmp: ".
        const bool renaming = st.error().code == core::kStateFileReplaceFailed;
        return core::fail((renaming ? "rename: " : "write tmp: ") + st.error().text());
    }
    return st;
}

// Erases the entry only when it equals a default-constructed DeviceSettings; an unknown id changes
// nothing. Only the map is touched, so the caller still has to save it.
void prune_default_device_settings(DeviceSettingsMap& settings, const std::string& renderer_id) {
    auto it = settings.find(renderer_id);
    if (it != settings.end() && it->second == DeviceSettings{}) settings.erase(it);
}

// Counts off whole years, then whole months, with no time zone involved. Example: 951782400 is day
// 11016 with no remainder; the 30 years from 1970 to 1999 take 10957 days, leaving 59; January
// 2000 takes 31, and the remaining 28 is below February's 29, so the text starts 2000-02-29.
std::string utc_timestamp_from_seconds(std::int64_t secs) {
    if (secs < 0) secs = 0;
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    int hour = static_cast<int>(rem / 3600), minute = static_cast<int>(rem % 3600 / 60),
        second = static_cast<int>(rem % 60);
    // Gregorian rule: 2000 is a leap year because 400 divides it, 2100 is not.
    auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    std::int64_t year = 1970;
    while (true) {
        std::int64_t len = leap(year) ? 366 : 365;
        // days is a zero-based offset into the year, so 365 in a common year already means day 0
        // of the next one.
        if (days < len) break;
        days -= len;
        ++year;
    }
    static constexpr int kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (true) {
        // month needs no bound check: days is already below the year's length, so the loop ends by
        // December at the latest.
        int len = kMonth[month] + (month == 1 && leap(year) ? 1 : 0);
        if (days < len) break;
        days -= len;
        ++month;
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1, days + 1, hour, minute,
                       second);
}

// Reads the wall clock, so results can repeat or go backwards when the system time is changed.
// Fractions of a second are cut off.
std::string utc_timestamp_now() {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return utc_timestamp_from_seconds(secs);
}

std::array<std::uint8_t, 32> draw_stream_signing_secret() {
    std::array<std::uint8_t, 32> out{};
    // O_CLOEXEC keeps the descriptor out of a program that another thread starts while it is open.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::size_t got = 0;
        while (got < out.size()) {
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            // End of file and an error, an interrupted read included, both end the loop and lead
            // to the fallback below.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (got == out.size()) return out;
    }
    // Two version-4 UUIDs; a short read above must not leave a guessable key.
    for (int half = 0; half < 2; ++half) {
        // The halves start at bytes 0 and 16 and are overwritten whole, so bytes from a partial
        // read do not survive.
        std::uint8_t* u = out.data() + 16 * half;
        // RAND_bytes reports success with 1. Otherwise each byte takes the low 8 bits of one
        // std::random_device draw.
        if (RAND_bytes(u, 16) != 1) {
            std::random_device rd;
            for (int i = 0; i < 16; ++i) u[i] = static_cast<std::uint8_t>(rd());
        }
        // Sets the UUID version and variant bits: 0xAB becomes 0x4B in byte 6, and 0xFF becomes
        // 0xBF in byte 8. That fixes 6 bits in each half, so 244 of the 256 bits stay as drawn.
        u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
        u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
    }
    return out;
}

}  // namespace velmora::shell
