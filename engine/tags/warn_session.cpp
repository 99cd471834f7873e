/*
 * Collapses repeated tag warnings into one full log line per class, a running count and a closing
 * summary. Recording creates the class's entry on first sight and keeps that first path and detail
 * for the summary. Flushing takes the entries away, so the next warning of a class counts as a
 * first one again; a reset drops them without a summary.
 */
#include "engine/tags/warn_session.hpp"

#include <fmt/format.h>

#include "core/engine_event.hpp"
#include "engine/tags/text_util.hpp"

namespace velmora::engine::tags {

namespace {
constexpr const char* kScanTarget = "velmora_local::scan";
}

void TagWarningSession::record_tag_warning(std::string_view cls, std::optional<std::string_view> path,
                                           std::string_view detail) {
    std::string rendered = path ? std::string(*path) : std::string();
    std::lock_guard lk(mutex_);
    auto it = entries_.find(cls);
    // The map compares string views directly, so a key string is built only for a class not seen
    // before.
    if (it == entries_.end()) it = entries_.emplace(std::string(cls), TagWarningEntry{}).first;
    auto& e = it->second;
    // The count stops at its maximum; wrapping round to 0 would make the flush skip the class.
    if (e.count < UINT32_MAX) ++e.count;
    if (e.logged) {
        VEVENT_DEBUG(kScanTarget, fmt::format("scan tag warn suppressed (count={})", e.count),
                     {{"class", std::string(cls)}, {"path", rendered}});
        return;
    }
    e.first_path = rendered;
    e.first_detail = std::string(detail);
    e.logged = true;
    VEVENT_WARN(kScanTarget, "scan tag warn (first of session)",
                {{"class", std::string(cls)}, {"path", rendered}, {"detail", std::string(detail)}});
}

void TagWarningSession::flush_tag_warning_summary() {
    std::map<std::string, TagWarningEntry, std::less<>> taken;
    {
        std::lock_guard lk(mutex_);
        // After the swap, warnings recorded during the logging below go into the fresh map and
        // belong to the next summary.
        taken.swap(entries_);
    }
    for (const auto& [cls, e] : taken) {
        if (e.count == 0) continue;
        VEVENT_INFO(kScanTarget,
                    fmt::format("[scan] tag_warn_summary class={} count={} first_path={}", cls, e.count,
                                e.first_path),
                    {{"class", cls},
                     {"count", std::to_string(e.count)},
                     {"first_path", e.first_path},
                     {"first_detail", e.first_detail}});
    }
}

void TagWarningSession::reset_tag_warning_session() {
    std::lock_guard lk(mutex_);
    entries_.clear();
}

std::optional<TagWarningEntry> TagWarningSession::entry(std::string_view cls) const {
    std::lock_guard lk(mutex_);
    auto it = entries_.find(cls);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string_view> tag_warning_class(std::string_view reader_text) {
    // Lowercasing first lets a plain substring search find "ID3v2" as well as "id3".
    std::string lower = ascii_lower(reader_text);
    if (lower.find("ilst") != std::string::npos || lower.find("id3") != std::string::npos)
        return kTagReaderParseClass;
    return std::nullopt;
}

}  // namespace velmora::engine::tags
