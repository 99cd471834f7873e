#include "app/library_sources_file.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/core.h>

#include "commands/records_sources.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/state_file.hpp"

namespace velmora::app {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "velmora_connector_core::library_sources";

}  // namespace

commands::LibrarySource source_record(const library::LibrarySourceEntry& e) {
    return commands::LibrarySource{.id = e.id,
                                   .path = e.path,
                                   .label = e.label,
                                   .status = e.status,
                                   .smb_server = e.smb_server,
                                   .smb_share = e.smb_share,
                                   .last_walk_at = e.last_walk_at,
                                   .last_walk_outcome = e.last_walk_outcome,
                                   .last_walk_folder_mtime = e.last_walk_folder_mtime};
}

std::string_view intent_name(SourcesWriteIntent intent) noexcept {
    switch (intent) {
        case SourcesWriteIntent::Normal:
            return "Normal";
        case SourcesWriteIntent::MutationMayEmpty:
            return "MutationMayEmpty";
        case SourcesWriteIntent::ExplicitWipe:
            return "ExplicitWipe";
    }
    return "Normal";
}

core::Result<std::vector<library::LibrarySourceEntry>> LibrarySourcesFile::load_library_sources() {
    auto text = core::read_file_text(path_);
    if (!text) return core::fail(fmt::format("read library_sources.json: {}", text.error().text()));
    if (!*text) return std::vector<library::LibrarySourceEntry>{};
    auto parsed = commands::LibrarySources::from_text(**text);
    if (!parsed) return core::fail(fmt::format("parse library_sources.json: {}", parsed.error().text()));
    std::vector<library::LibrarySourceEntry> out;
    out.reserve(parsed->sources.size());
    for (auto& s : parsed->sources)
        out.push_back(library::LibrarySourceEntry{.id = std::move(s.id),
                                                  .path = std::move(s.path),
                                                  .label = std::move(s.label),
                                                  .status = std::move(s.status),
                                                  .smb_server = std::move(s.smb_server),
                                                  .smb_share = std::move(s.smb_share),
                                                  .last_walk_at = std::move(s.last_walk_at),
                                                  .last_walk_outcome = std::move(s.last_walk_outcome),
                                                  .last_walk_folder_mtime = s.last_walk_folder_mtime});
    return out;
}

core::Status LibrarySourcesFile::write_sources_json(const std::vector<library::LibrarySourceEntry>& list,
                                                    SourcesWriteIntent intent) {
    auto held = hold();
    // An empty list would forget every source: only a deliberate change may.
    if (list.empty() && intent == SourcesWriteIntent::Normal) {
        VLOG_ERROR(kTarget, "[Sources] refused empty library_sources.json write (intent={})",
                   intent_name(intent));
        return core::fail(
            "refused empty library_sources.json write — use write_sources_json_wipe for remove_all");
    }
    commands::LibrarySources file;
    file.sources.reserve(list.size());
    for (const auto& e : list) file.sources.push_back(source_record(e));
    const std::string text = file.to_text();
    if (auto st = core::write_file_atomic(path_, text); !st)
        return core::fail(fmt::format("write {}: {}", path_.string(), st.error().text()));
    VLOG_INFO(kTarget, "[Sources] wrote {} sources to disk (atomic)", list.size());
    return {};
}

std::optional<std::uint64_t> sources_content_hash(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    std::vector<std::uint8_t> data(8 + bytes.size());
    std::uint64_t n = bytes.size();
    for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::memcpy(data.data() + 8, bytes.data(), bytes.size());
    return core::siphash13(0, 0, data);
}

std::optional<std::uint64_t> LibrarySourcesFile::library_sources_content_hash() const {
    return sources_content_hash(path_);
}

}  // namespace velmora::app
