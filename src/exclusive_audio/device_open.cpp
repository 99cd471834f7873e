/*
 * Turns a requested device name into an opened and configured playback device, or into a failure
 * text for the user. open_exclusive_device runs the sequence: resolve_device picks an id, the
 * device is claimed with timed retries, and the list from build_format_ladder is walked until the
 * device supports a rung. That first supported rung is final, because a failed configuration ends
 * the open and does not move on to the next rung. Errors travel as negative errno values, and
 * code_of_errno maps them to the codes by which the text builders choose the class word.
 */
#include "exclusive_audio/device_open.hpp"

#include <cstring>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/blocking_call.hpp"
#include "core/diagnostic_log.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace velmora::exclusive_audio {
namespace {

constexpr const char* kTarget = "velmora_connector_core::exclusive_audio";
constexpr const char* kBusyHint =
    "Close the other audio app using this DAC, then retry — the device is in use.";
constexpr const char* kNotAllowedHint =
    "Linux does not let this user open the device: add your account to the \"audio\" group and sign in "
    "again.";

// ALSA's error text for a negative errno result (snd_strerror's words).
std::string alsa_error_text(int rc) {
    // strerror takes positive numbers, so the sign is flipped here. Zero means the step did not
    // fail or was not tried, as for the second result of classify_initialize_failure.
    return rc < 0 ? std::string(std::strerror(-rc)) : std::string("no error");
}

// Looks a layout up by name and stamps the rate on it. The block column is bytes per stereo frame,
// two containers: 24 bits packed gives 2 * 3 = 6, 24 in 32 gives 2 * 4 = 8. It must agree with the
// two channels that open_exclusive_device asks for. A name without a row yields a default rung
// with an empty name and rate 0, so names in the ladders have to match the table exactly.
FormatRung named_rung(std::string_view name, std::uint32_t rate) {
    using K = OutputSampleKind;
    struct Row {
        std::string_view name;
        K format;
        bool extensible;
        std::uint16_t block, container, valid;
    };
    static constexpr Row kRows[] = {
        {"pcm16", K::Int16, true, 4, 16, 16},
        {"pcm16plain", K::Int16, false, 4, 16, 16},
        {"pcm24in32", K::Int24In32, true, 8, 32, 24},
        {"pcm24packed", K::Int24Packed, true, 6, 24, 24},
        {"pcm24plain", K::Int24Packed, false, 6, 24, 24},
        {"pcm32", K::Int32, true, 8, 32, 32},
        {"pcm32plain", K::Int32, false, 8, 32, 32},
        {"float32", K::Float32, true, 8, 32, 32},
    };
    for (const auto& r : kRows)
        if (r.name == name)
            return FormatRung{std::string(name), r.format, r.extensible, rate, r.block, r.container, r.valid};
    return {};
}

std::vector<FormatRung> rungs(std::initializer_list<std::string_view> names, std::uint32_t rate) {
    std::vector<FormatRung> out;
    for (auto n : names) out.push_back(named_rung(n, rate));
    return out;
}

// Drops rungs by their valid bits, not by container size. With a limit of 24, pcm32, pcm32plain
// and float32 go, while pcm24in32 stays although its container is 32 bits wide. A limit below 16
// leaves the ladder empty.
void cap_bits(std::vector<FormatRung>& ladder, const LadderHints& hints) {
    if (!hints.max_pcm_bit_depth) return;
    std::erase_if(ladder, [&](const FormatRung& r) { return r.valid_bits > *hints.max_pcm_bit_depth; });
}

// Joins the attempts in the order they were made, for example "init:pcm24in32: Invalid argument,
// init:pcm32: Invalid argument".
std::string details_of(const std::vector<OpenAttempt>& attempts) {
    std::string out;
    for (const auto& a : attempts)
        out += fmt::format("{}{}: {}", out.empty() ? "" : ", ", a.label, alsa_error_text(a.err));
    return out;
}

bool any_code(const std::vector<OpenAttempt>& attempts, std::uint32_t code) {
    return std::ranges::any_of(attempts, [&](const OpenAttempt& a) { return a.code == code; });
}

}  // namespace

// Takes either sign, so callers may pass an ALSA result or a plain errno. An errno without a case
// of its own is kept in the low bits: ENOENT, which is 2, becomes 0x80070002. Zero would become
// 0x80070000 and not 0, so callers test for failure before they convert.
std::uint32_t code_of_errno(int err) noexcept {
    switch (err < 0 ? -err : err) {
        case EBUSY:
            return kDeviceInUse;
        case EACCES:
        case EPERM:
            return kExclusiveNotAllowed;
        case EINVAL:
            return kUnsupportedFormat;
        case ENODEV:
        case ENXIO:
            return kDeviceInvalidated;
        default:
            return 0x80070000u | static_cast<std::uint32_t>(err < 0 ? -err : err);
    }
}

// Orders the layouts so that the ones nearest to the content come first. Content of up to 16 bits
// starts with the 16-bit rungs; deeper content keeps them for last, as a fallback that loses
// depth. For 24-bit content without hints the order runs from pcm24in32 to pcm16plain, and a depth
// limit of 16 then leaves just pcm16 and pcm16plain.
std::vector<FormatRung> build_format_ladder(std::uint32_t content_bits, std::uint32_t rate,
                                            const LadderHints& hints,
                                            const std::optional<VerifiedRung>& verified) {
    std::vector<FormatRung> ladder;
    if (hints.prefers_plain_32) {
        ladder = content_bits <= 16 ? rungs({"pcm16", "pcm16plain", "pcm24plain", "pcm24in32", "pcm24packed",
                                             "pcm32plain", "float32", "pcm32"},
                                            rate)
                                    : rungs({"pcm32plain", "pcm24plain", "pcm24in32", "pcm24packed",
                                             "float32", "pcm32", "pcm16", "pcm16plain"},
                                            rate);
    } else {
        ladder = content_bits <= 16 ? rungs({"pcm16", "pcm16plain", "pcm24in32", "pcm24packed", "pcm24plain",
                                             "pcm32", "pcm32plain", "float32"},
                                            rate)
                                    : rungs({"pcm24in32", "pcm24packed", "pcm24plain", "pcm32", "pcm32plain",
                                             "float32", "pcm16", "pcm16plain"},
                                            rate);
        // front() and back() need a ladder with entries, which holds here because the depth limit
        // is applied afterwards. The logged ends are therefore those of the ladder before the
        // limit.
        VLOG_INFO(kTarget, "[exclusive] content_matched_ladder content_bits={} rate={} first={} last={}",
                  content_bits, rate, ladder.front().name, ladder.back().name);
    }
    cap_bits(ladder, hints);
    // A verified format is the device's own answer, but only for its rate:
    // another rate would play at the wrong speed.
    if (verified && verified->sample_rate == rate) {
        // Both 16-bit layout names lead to the plain rung, and a layout that is not recognised is
        // taken as 24 in 32. The "verified-" prefix shows in logs and in OpenedDevice::rung that
        // the choice came from a verified format.
        FormatRung v;
        if (verified->layout == "pcm16" || verified->layout == "pcm16plain")
            v = named_rung("pcm16plain", rate), v.name = "verified-pcm16plain";
        else if (verified->layout == "pcm24plain")
            v = named_rung("pcm24plain", rate), v.name = "verified-pcm24plain";
        else if (verified->layout == "pcm24packed")
            v = named_rung("pcm24packed", rate), v.name = "verified-pcm24packed";
        else
            v = named_rung("pcm24in32", rate), v.name = "verified-pcm24in32";
        VLOG_INFO(kTarget, "[exclusive] verified_format_override layout={} rate={} bits={}", verified->layout,
                  verified->sample_rate, verified->bit_depth);
        std::erase_if(ladder, [&](const FormatRung& r) { return r.name == v.name; });
        // Goes in front so that it is tried first. As cap_bits has already run, the table's depth
        // limit does not remove a verified rung.
        ladder.insert(ladder.begin(), v);
    }
    return ladder;
}

// Chooses one class for the whole list, the most telling cause first. A single busy attempt
// outweighs any number of format refusals, since closing the other program is something the user
// can do.
std::string ladder_exhausted_text(const std::string& device, std::uint32_t rate, std::uint32_t bits,
                                  const std::vector<OpenAttempt>& attempts) {
    const std::string details = details_of(attempts);
    if (any_code(attempts, kDeviceInUse))
        return fmt::format(
            "exclusive_device_busy: Device \"{}\" is in use by another audio stream (shared mode may still "
            "hold "
            "the endpoint). Stop other playback and retry. ({}Hz/{}bit; {}) {}",
            device, rate, bits, details, kBusyHint);
    if (any_code(attempts, kExclusiveNotAllowed))
        return fmt::format(
            "exclusive_mode_not_allowed: Device does not allow exclusive ALSA access at {}Hz/{}bit. "
            "({}) {}",
            rate, bits, details, kNotAllowedHint);
    // Has to come before the all_of test, which is true for an empty list. The list is empty when
    // the ladder had no rungs or when just 16-bit rungs were refused, because
    // open_exclusive_device does not record those.
    if (attempts.empty())
        return fmt::format(
            "exclusive_format_unsupported: No renderable exclusive format at {}Hz/{}bit (closest-match was "
            "not "
            "convertible).",
            rate, bits);
    // One attempt with a different code is enough to fall through to the general text below, so a
    // mixed failure is not reported as a plain format problem.
    if (std::ranges::all_of(attempts, [](const OpenAttempt& a) { return a.code == kUnsupportedFormat; }))
        return fmt::format(
            "exclusive_format_unsupported: Format not supported in exclusive mode: {}Hz/{}bit ({})", rate,
            bits, details);
    return fmt::format("exclusive_open_failed: Could not open exclusive stream at {}Hz/{}bit ({})", rate,
                       bits, details);
}

// Weighs both results together, so either one can decide the class, and busy is tested before the
// others. With -EINVAL first and -EBUSY on the fresh open, a is 0x88890008 and b is 0x8889000a,
// and the text says busy. A result that is not negative stays 0 and matches no class. Codes
// without a branch, such as that of ENODEV, end in exclusive_init_failed.
std::string classify_initialize_failure(const std::string& device, const std::string& stage,
                                        const FormatRung& rung, int first_err, int retry_err) {
    const std::uint32_t a = first_err < 0 ? code_of_errno(first_err) : 0;
    const std::uint32_t b = retry_err < 0 ? code_of_errno(retry_err) : 0;
    core::Json data = core::Json::object();
    data["device_name"] = device;
    data["candidate"] = rung.name;
    data["win_stage"] = stage;
    data["sample_rate"] = rung.rate;
    data["valid_bits"] = rung.valid_bits;
    data["container_bits"] = rung.container_bits;
    data["subformat"] = rung.format == OutputSampleKind::Float32 ? "IEEE_FLOAT" : "PCM";
    data["hr"] = fmt::format("0x{:08x}", a);
    data["hr_second"] = fmt::format("0x{:08x}", b);
    // 0xfffe is the tag of the extensible wave header and 22 the size of its extra fields; a plain
    // header has tag 1 and no extra fields.
    data["wfx_tag"] = rung.extensible ? "0xfffe" : "0x0001";
    data["cbSize"] = rung.extensible ? 22 : 0;
    core::write_diagnostic_event(
        "error", "exclusive",
        fmt::format("WASAPI exclusive Initialize dual failure on \"{}\" via={}", device, stage), data);
    // The page parses the code before the colon; the rest is ALSA's own account.
    const std::string errors =
        fmt::format("ALSA: {}; on a fresh open: {}", alsa_error_text(first_err), alsa_error_text(retry_err));
    if (a == kDeviceInUse || b == kDeviceInUse)
        return fmt::format(
            "exclusive_device_busy: the ALSA device \"{}\" is in use ({}). Another program may be playing "
            "through it. {}",
            device, errors, kBusyHint);
    if (a == kExclusiveNotAllowed || b == kExclusiveNotAllowed)
        return fmt::format(
            "exclusive_mode_not_allowed: ALSA refused exclusive access at {}Hz {}-bit in {} container ({}) "
            "{}",
            rung.rate, rung.valid_bits, rung.container_bits, errors, kNotAllowedHint);
    if (a == kUnsupportedFormat || b == kUnsupportedFormat)
        return fmt::format(
            "exclusive_format_unsupported: ALSA rejected the format {}Hz {}-bit in {} container ({})",
            rung.rate, rung.valid_bits, rung.container_bits, errors);
    return fmt::format("exclusive_init_failed: ALSA could not configure the device \"{}\" ({})", device,
                       errors);
}

namespace {

// The endpoint a requested name means: equal (case and blanks aside), else
// contained either way, else the name itself as a device id.
std::string resolve_device(OutputDevices& devices, const std::string& requested) {
    // Two passes let an exact name win over a partial match that stands earlier in the list. With
    // endpoints "USB DAC Pro" and "USB DAC", a request for "usb dac" gets the second; a single
    // mixed pass would have returned the first. Among partial matches the list order decides.
    const std::string key = core::ascii_lower(core::trim(requested));
    const auto list = devices.endpoints();
    for (const auto& e : list)
        if (core::ascii_lower(e.name) == key) return e.id;
    for (const auto& e : list) {
        const std::string n = core::ascii_lower(e.name);
        // find() with an empty key succeeds at position 0, so without this test a blank request
        // would pick the first endpoint.
        if (!key.empty() && (n.find(key) != std::string::npos || key.find(n) != std::string::npos))
            return e.id;
    }
    std::string listing;
    for (const auto& e : list)
        listing += fmt::format("{}{} [{}]", listing.empty() ? "" : " | ", e.name, e.id);
    VLOG_INFO(kTarget, "[exclusive] device_identity requested=\"{}\" endpoints={} [{}]", requested,
              list.size(), listing);
    // Returns the trimmed request and not the lowered key, so that a device id keeps its letter
    // case.
    return std::string(core::trim(requested));
}

// Outcome of one claim. The error is read only while device is null.
struct Claimed {
    std::unique_ptr<OutputDevice> device;
    int error = 0;
};

}  // namespace

// The request, timings and trigger are taken by value and so live in the coroutine frame across
// every suspension. The runtime and devices are references, and the caller must keep both alive
// until the coroutine ends.
boost::asio::awaitable<core::Result<OpenedDevice>> open_exclusive_device(core::Runtime& runtime,
                                                                         OutputDevices& devices,
                                                                         DeviceOpenRequest req,
                                                                         DeviceOpenTimings timings,
                                                                         IncidentTrigger incident) {
    const std::string id =
        co_await core::on_blocking_pool(runtime, [&] { return resolve_device(devices, req.device); });
    // The coroutine reaches its captures through the closure object, so the closure has to outlive
    // each awaited call; as a local variable it does.
    auto claim = [&]() -> boost::asio::awaitable<Claimed> {
        co_return co_await core::on_blocking_pool(runtime, [&] {
            Claimed c;
            c.device = devices.open_for_playback(id, c.error);
            return c;
        });
    };
    Claimed c = co_await claim();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Waits only while the device is busy; any other error leaves the loop at once. With the
    // default waits that is up to four claims and 250 + 500 + 1000 = 1750 ms of waiting. The timer
    // suspends the coroutine and blocks no thread.
    for (std::size_t i = 0; !c.device && c.error == -EBUSY && i < timings.in_use_waits.size(); ++i) {
        VLOG_INFO(
            kTarget,
            "[exclusive][ffi] Initialize DEVICE_IN_USE (0x8889000A) — retrying after {}ms candidate=open "
            "attempt={}",
            timings.in_use_waits[i].count(), i + 1);
        timer.expires_after(timings.in_use_waits[i]);
        co_await timer.async_wait(boost::asio::use_awaitable);
        c = co_await claim();
    }
    if (!c.device) {
        const std::uint32_t code = code_of_errno(c.error);
        // Tested on the raw errno because code_of_errno has no code of its own for ENOENT.
        if (c.error == -ENOENT) co_return core::fail(fmt::format("Device not found: {}", req.device));
        if (code == kDeviceInUse)
            co_return core::fail(
                fmt::format("exclusive_device_busy: Device \"{}\" is in use by another audio stream (ALSA: "
                            "{}). Stop other playback and retry. ({}Hz/{}bit)",
                            req.device, alsa_error_text(c.error), req.sample_rate, req.bit_depth));
        if (code == kExclusiveNotAllowed)
            co_return core::fail(
                fmt::format("exclusive_mode_not_allowed: Device does not allow exclusive ALSA access (ALSA: "
                            "{}) at {}Hz/{}bit.",
                            alsa_error_text(c.error), req.sample_rate, req.bit_depth));
        co_return core::fail(
            fmt::format("ALSA could not open the device \"{}\": {}", req.device, alsa_error_text(c.error)));
    }

    const auto ladder = build_format_ladder(req.bit_depth, req.sample_rate, req.hints, req.verified);
    std::vector<OpenAttempt> attempts;
    // Only a refusal by supports() moves on to the next rung. Once a rung is supported, each path
    // through the rest of the body returns.
    for (const auto& rung : ladder) {
        VLOG_DEBUG(
            kTarget, "[exclusive] candidate={} tag={} bits={} valid={} rate={} blockAlign={} subformat={}",
            rung.name, rung.extensible ? "EXTENSIBLE" : "PCM", rung.container_bits, rung.valid_bits,
            rung.rate, rung.block_align, rung.format == OutputSampleKind::Float32 ? "IEEE_FLOAT" : "PCM");
        const bool ok = co_await core::on_blocking_pool(
            runtime, [&] { return c.device->supports(rung.format, 2, rung.rate); });
        VLOG_INFO(
            kTarget,
            "[exclusive] isf_ladder device=\"{}\" context=playback-open candidate={} tag={} valid_bits={} "
            "container_bits={} rate={} decision={}",
            req.device, rung.name, rung.extensible ? "EXTENSIBLE" : "plain", rung.valid_bits,
            rung.container_bits, rung.rate, ok ? "AcceptProposed" : "Rejected");
        if (!ok) {
            // A refused 16-bit rung is passed over quietly; others count.
            if (rung.valid_bits > 16) attempts.push_back({"init:" + rung.name, kUnsupportedFormat, -EINVAL});
            continue;
        }
        VLOG_INFO(kTarget, "[exclusive] negotiated winner={} valid_bits={} rate={}Hz stage=IsFormatSupported",
                  rung.name, rung.valid_bits, rung.rate);
        int rc = co_await core::on_blocking_pool(
            runtime, [&] { return c.device->configure(rung.format, 2, rung.rate); });
        // Zero stands for "no failure here", which is how classify_initialize_failure reads them.
        int first = 0, retry = 0;
        if (rc < 0) {
            // Once more on a freshly opened device, as a driver may want.
            first = rc;
            // The old handle must be closed before the new claim. Otherwise it would stay open
            // until the assignment, and the claim could find the device held by this very call.
            c.device.reset();
            c = co_await claim();
            // If the device cannot be opened again, the claim's error takes the place of the
            // second configure result. This claim is made once, without the in-use waits, so a
            // device that another program grabs in between is reported as busy straight away.
            rc = c.device ? co_await core::on_blocking_pool(
                                runtime, [&] { return c.device->configure(rung.format, 2, rung.rate); })
                          : c.error;
            if (rc < 0) retry = rc;
        }
        if (rc < 0) {
            auto text = classify_initialize_failure(req.device, "IsFormatSupported", rung, first, retry);
            // Calling an empty std::function throws, hence the test. The text is built first, so
            // the diagnostic event is already written when the incident is asked for.
            if (incident) incident("exclusive_init_failed");
            co_return core::fail(std::move(text));
        }
        OpenedDevice out;
        // Must be read before the move on the next line, which leaves c.device null.
        out.buffer_frames = c.device->buffer_frames();
        out.device = std::move(c.device);
        out.sample_rate = rung.rate;
        // Reports the rung's depth, which can differ from the requested one: 16-bit content that
        // ends up on pcm24in32 is reported as 24.
        out.bit_depth = rung.valid_bits;
        out.block_align = rung.block_align;
        out.format = rung.format;
        out.rung = rung.name;
        VLOG_INFO(
            kTarget,
            "[ExclusiveAudioWin] render_thread_format_negotiated rate={} bits={} container={} subformat={} "
            "via={} stage=IsFormatSupported buffer_frames={}",
            rung.rate, rung.valid_bits, rung.container_bits,
            rung.format == OutputSampleKind::Float32 ? "IEEE_FLOAT" : "PCM", rung.name, out.buffer_frames);
        co_return out;
    }
    // Reached when every rung was refused, or at once when the ladder is empty.
    co_return core::fail(ladder_exhausted_text(req.device, req.sample_rate, req.bit_depth, attempts));
}

}  // namespace velmora::exclusive_audio
