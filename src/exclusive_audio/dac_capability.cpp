/*
 * Answers what a DAC can take, judged by its device name. lookup_dac_capability searches a fixed
 * table of name patterns, and the functions after it build on the row it returns:
 * dop_supported_for_device lets a user-verified entry override it, report_usb_dac_detection logs
 * it, and dac_capability_json hands it out as JSON. A name without a row is treated as PCM only.
 * DSD rates travel as an index from 0 to 3, which dsd_rate_label turns into text.
 */
#include "exclusive_audio/dac_capability.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "exclusive_audio/output_formats.hpp"
#include "exclusive_audio/verified_device_formats.hpp"

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kTarget = "velmora_connector_core::dac_capability_db";

using P = std::string_view;
// The lookup lowers both sides, so case is free in these lists. An entry matches anywhere in the
// device name, and the shorter it is, the more names it takes in.
constexpr P k1[] = {"Quintavel", "Tolvique"};
constexpr P k2[] = {"Topping E50", "E50"};
constexpr P k3[] = {"Topping D50", "D50s", "D50 III"};
constexpr P k4[] = {"Topping D70", "D70s"};
constexpr P k5[] = {"Topping D90", "D90 III", "D90SE", "D90LE"};
constexpr P k6[] = {"Topping D90 MQA", "D90 MQA"};
constexpr P k7[] = {"Schiit Modi", "Modi 3", "Modi Multibit", "Modi+"};
constexpr P k8[] = {"Schiit Bifrost", "Bifrost 2", "Bifrost"};
constexpr P k9[] = {"Schiit Yggdrasil", "Yggdrasil", "Yggy"};
constexpr P k10[] = {"Schiit Gungnir", "Gungnir"};
constexpr P k11[] = {"Chord Mojo", "Mojo"};
constexpr P k12[] = {"Chord Hugo", "Hugo 2", "Hugo TT", "Hugo"};
constexpr P k13[] = {"Chord DAVE", "DAVE"};
constexpr P k14[] = {"Chord TT2", "TT2", "Chord TT 2"};
constexpr P k15[] = {"Chord Qutest", "Qutest"};
constexpr P k16[] = {"Benchmark DAC3", "DAC3 HGC", "DAC3 B", "DAC3 L"};
constexpr P k17[] = {"Denafrips", "Pontus", "Venus", "Terminator", "Ares"};
constexpr P k18[] = {"iFi Zen DAC", "Zen DAC"};
constexpr P k19[] = {"iFi Pro iDSD", "Pro iDSD", "iDSD Signature"};
constexpr P k20[] = {"iFi micro", "micro iDSD"};
constexpr P k21[] = {"RME ADI-2", "ADI-2 DAC", "ADI-2 Pro"};
constexpr P k22[] = {"SMSL SU-9", "SMSL D400", "SMSL DO400", "SMSL SU-"};
constexpr P k23[] = {"Gustard U26", "U26"};
constexpr P k24[] = {"Gustard X26", "Gustard X16", "Gustard A26", "Gustard R26"};
constexpr P k25[] = {"Mytek Brooklyn", "Mytek Manhattan", "Mytek Liberty"};
constexpr P k26[] = {"Weiss DAC", "Weiss 501", "Weiss 502"};
constexpr P k27[] = {"FiiO K5", "FiiO K7", "FiiO K9", "FiiO Q5"};
constexpr P k28[] = {"FiiO K11", "K11"};
constexpr P k29[] = {"FiiO K13", "K13 R2R"};
constexpr P k30[] = {"McIntosh C53", "C53", "McIntosh DA2", "DA2"};
constexpr P k31[] = {"Focusrite", "Scarlett"};
constexpr P k32[] = {"MOTU", "M2", "M4"};
constexpr P k33[] = {"Orvanta", "Sendavir", "Marnesse"};
constexpr P k34[] = {"Cambridge Audio DacMagic", "DacMagic"};
constexpr P k35[] = {"NAD M51", "NAD D 1050"};
constexpr P k36[] = {"Fosi Audio", "Fosi DS1"};
constexpr P k37[] = {"Singxer USB Audio 2.0", "Singxer"};

// Row order decides where patterns overlap: the first hit wins, so a row with a longer pattern is
// reached only by names that miss the shorter one in an earlier row.
const std::array<DacCapability, 37>& table() {
    // Built once, on first use, and kept until the program ends, so callers may hold pointers to
    // its rows. The count is part of the type: one row too many does not compile, while one too
    // few leaves an empty row at the end.
    static const std::array<DacCapability, 37> kTable = {{
        {"Orvanta", k1, 1, {}, true, false},     {"Topping", k2, 2, {}, true, false},
        {"Topping", k3, 2, {}, true, false},     {"Topping", k4, 3, {}, true, false},
        {"Topping", k5, 3, {}, true, false},     {"Topping", k6, 3, {}, true, false},
        {"Schiit", k7, 0, 24, true, false},      {"Schiit", k8, 0, 24, true, false},
        {"Schiit", k9, 0, 24, true, false},      {"Schiit", k10, 0, 24, true, false},
        {"Chord", k11, 2, {}, true, false},      {"Chord", k12, 2, {}, true, false},
        {"Chord", k13, 2, {}, true, false},      {"Chord", k14, 2, {}, true, false},
        {"Chord", k15, 2, {}, true, false},      {"Benchmark", k16, 1, {}, true, false},
        {"Denafrips", k17, 2, {}, true, false},  {"iFi", k18, 2, {}, true, false},
        {"iFi", k19, 3, {}, true, true},         {"iFi", k20, 2, {}, true, false},
        {"RME", k21, 2, {}, true, false},        {"SMSL", k22, 2, {}, true, false},
        {"Gustard", k23, 2, {}, true, false},    {"Gustard", k24, 2, {}, true, false},
        {"Mytek", k25, 2, {}, true, false},      {"Weiss", k26, 1, {}, true, false},
        {"FiiO", k27, 2, {}, true, false},       {"FiiO", k28, 2, {}, true, false},
        {"FiiO", k29, 2, {}, true, false},       {"McIntosh", k30, 2, {}, true, false},
        {"Focusrite", k31, 0, {}, false, false}, {"MOTU", k32, 0, {}, false, false},
        {"Orvanta", k33, 1, {}, true, false},    {"Cambridge Audio", k34, 2, {}, true, false},
        {"NAD", k35, 0, {}, true, false},        {"Fosi Audio", k36, 2, {}, true, false},
        {"Singxer", k37, 2, {}, true, false},
    }};
    return kTable;
}

}  // namespace

std::string_view dsd_rate_label(std::size_t index) noexcept {
    constexpr std::string_view kLabels[] = {"DSD64", "DSD128", "DSD256", "DSD512"};
    // Each step doubles the rate, so index 2 is DSD256. An index past 3 yields the lowest label
    // instead of reading beyond the array.
    return index < 4 ? kLabels[index] : "DSD64";
}

// Returns a pointer into the static table, which the caller does not own. Null means unknown and
// has to be checked for; an empty name gives it too, as no pattern is empty.
const DacCapability* lookup_dac_capability(std::string_view device_name) {
    const std::string name = unicode_lower(device_name);
    for (const auto& row : table())
        for (auto p : row.name_patterns)
            if (name.find(unicode_lower(p)) != std::string::npos) return &row;
    return nullptr;
}

bool dop_supported_for_device(VerifiedFormatStore& verified, std::string_view device_name,
                              std::size_t rate_index) {
    // Asked first and for this one rate, so a verified device passes even if it has no row or its
    // row says no.
    if (verified.is_dop_verified("", device_name, dsd_rate_label(rate_index))) {
        VLOG_INFO(kTarget, "[dac_capability] user-verified DoP override device=\"{}\" rate={}", device_name,
                  dsd_rate_label(rate_index));
        return true;
    }
    const auto* row = lookup_dac_capability(device_name);
    // The row holds the highest rate the device takes: with 2, indexes 0 to 2 pass (DSD64 to
    // DSD256) and 3 is refused.
    return row && row->dop_support && rate_index <= row->max_dsd_rate;
}

// Records one finding twice: as a log line and, with its JSON data, as a discovery diagnostic.
// refresh_local_audio_renderers calls it for each device it adds.
void report_usb_dac_detection(std::string_view device_name) {
    core::Json data = core::Json::object();
    data["device_name"] = device_name;
    if (const auto* row = lookup_dac_capability(device_name)) {
        const std::string cap = row->dop_support
                                    ? fmt::format("DoP up to {}", dsd_rate_label(row->max_dsd_rate))
                                    : std::string("PCM only");
        VLOG_INFO(kTarget, "[DacCapability] Detected USB DAC: {} {} ({})", row->vendor, device_name, cap);
        data["vendor"] = row->vendor;
        data["known"] = true;
        data["dop_support"] = row->dop_support;
        // Filled in for a PCM-only row as well, so dop_support has to be read first.
        data["max_dsd_rate"] = dsd_rate_label(row->max_dsd_rate);
        core::log_discovery_diagnostic(
            device_name, fmt::format("[DacCapability] {} {} ({})", row->vendor, device_name, cap), data);
        return;
    }
    VLOG_INFO(kTarget, "[DacCapability] Detected USB DAC: {} (unknown — defaulting to PCM)", device_name);
    // An unknown device gets no vendor or max_dsd_rate key at all, whereas dac_capability_json
    // sets both to null.
    data["known"] = false;
    data["dop_support"] = false;
    core::log_discovery_diagnostic(
        device_name, fmt::format("[DacCapability] {} (unknown — defaulting to PCM)", device_name), data);
}

// Sets the same keys for known and unknown devices. Only the table is consulted: a user-verified
// rate does not show here, so dop_support can be false where dop_supported_for_device returns
// true.
core::Json dac_capability_json(std::string_view device_name) {
    const auto* row = lookup_dac_capability(device_name);
    core::Json j = core::Json::object();
    j["dop_support"] = row ? row->dop_support : false;
    j["known"] = row != nullptr;
    // Both branches are wrapped in Json because the two sides of the conditional need a common
    // type.
    j["max_dsd_rate"] = row ? core::Json(dsd_rate_label(row->max_dsd_rate)) : core::Json(nullptr);
    j["native_usb_dsd"] = row ? row->native_usb_dsd : false;
    j["vendor"] = row ? core::Json(row->vendor) : core::Json(nullptr);
    // DoP over the exclusive path: ALSA carries it wherever the DAC takes it.
    j["windows_exclusive_dop"] = row ? row->dop_support : false;
    return j;
}

}  // namespace velmora::exclusive_audio
