// The page's cover read commands: covers by key from the caches (full size
// or thumbnail) and the cover of an album folder on disk. Plain bodies of
// async commands, so each lookup runs on the blocking pool.
#include "app/desktop_library.hpp"
#include "commands/records_library.hpp"
#include "core/log.hpp"
#include "library/covers/folder_cover.hpp"

namespace velmora::app {

namespace {

constexpr const char* kTarget = "velmora::app::covers";

core::OrderedJson payload_json(std::optional<library::CoverPayload> c) {
    if (!c) return nullptr;
    return commands::CoverArtData::from_bytes(c->bytes, std::move(c->mime_type)).to_json();
}

}  // namespace

void DesktopLibrary::bind_cover_commands(commands::CommandBindings& bindings) {
    using commands::CallArgs;
    using commands::CallContext;
    using commands::CommandResult;
    auto bind = [&bindings](std::string_view name, commands::CommandBody body) {
        if (auto st = bindings.bind(name, std::move(body)); !st)
            VLOG_WARN(kTarget, "[library] {}", st.error().message);
    };
    auto& serving = *covers_;
    bind("read_cover_art", [&serving](const CallArgs& a, CallContext&) -> CommandResult {
        return payload_json(serving.image_mime_for_path(a.get<std::string>("hash"),
                                                        a.opt<bool>("preferThumb").value_or(false)));
    });
    // The album id is a cover key like any other.
    bind("read_cover_art_for_album", [&serving](const CallArgs& a, CallContext&) -> CommandResult {
        return payload_json(serving.image_mime_for_path(a.get<std::string>("albumId"),
                                                        a.opt<bool>("preferThumb").value_or(false)));
    });
    bind("read_cover_art_batch", [&serving](const CallArgs& a, CallContext&) -> CommandResult {
        auto covers = serving.read_cover_art_batch(a.get<std::vector<std::string>>("hashes"),
                                                   a.opt<bool>("preferThumb").value_or(false));
        core::OrderedJson out = core::OrderedJson::array();
        for (auto& c : covers) out.push_back(payload_json(std::move(c)));
        return out;
    });
    bind("read_cover_art_from_path", [](const CallArgs& a, CallContext&) -> CommandResult {
        auto found = library::read_cover_from_album_folder(a.get<std::string>("albumPath"));
        if (!found) return core::OrderedJson(nullptr);
        return commands::CoverArtData::from_bytes(found->bytes, std::move(found->mime_type)).to_json();
    });
}

}  // namespace velmora::app
