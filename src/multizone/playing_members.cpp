/*
 * Polls a group's members concurrently and turns the answers into position samples for drift
 * correction. Each member gets its own coroutine, which asks for the transport state and takes a
 * position when that state maps to playing. The results are then walked in member order, and the
 * caller's member list is rewritten without those found stopped, so a removal carries over to the
 * next call made with that list.
 */
#include "multizone/playing_members.hpp"

#include <optional>

#include "core/log.hpp"
#include "multizone/group_io.hpp"
#include "upnp/avtransport.hpp"

namespace velmora::multizone {

namespace {
constexpr const char* kTarget = "velmora_connector_core::sync";

// The defaults describe a failed poll: Skipped with an empty state, which keeps the member in the
// group and adds no second log line.
struct MemberReading {
    MemberPlay play = MemberPlay::Skipped;
    std::string state;
    std::optional<PositionSample> sample;
};

// Takes the target by value, so the coroutine frame owns its copy while suspended; `io` is a
// reference and must outlive the read.
boost::asio::awaitable<MemberReading> read_member(GroupIo& io, SyncTarget t) {
    MemberReading out;
    if (is_bluesound(t)) {
        // One /Status answers both questions.
        auto s = co_await io.bluos.poll_bluesound_status(t.ip, io.t.bluos_position_limit);
        if (!s) {
            VLOG_WARN(kTarget, "[Sync] position poll failed for Bluesound '{}' ({}): {}", t.name, t.ip,
                      s.error().message);
            co_return out;
        }
        out.state = s->state;
        out.play = member_play(t, s->state);
        if (out.play == MemberPlay::Playing)
            out.sample = PositionSample{t.renderer_id, t.name, t.transport_type, s->position_ms};
        co_return out;
    }
    if (!t.control_url) {
        out.sample = co_await poll_position(io, t);  // logs the missing URL
        co_return out;
    }
    auto url = upnp::request_url(t.control_url);
    // Starts out as an error so that an unusable URL and a failed request share the failure branch
    // below; with a good URL the placeholder is overwritten.
    core::Result<std::string> st = std::unexpected(url ? core::Error{} : url.error());
    if (url) st = co_await upnp::upnp_get_transport_info(io.avt, *url, io.t.avtransport);
    if (!st) {
        VLOG_WARN(kTarget, "[Sync] transport state poll failed for UPnP '{}': {}", t.name,
                  st.error().message);
        co_return out;
    }
    out.state = *st;
    out.play = member_play(t, *st);
    if (out.play == MemberPlay::Playing) out.sample = co_await poll_position(io, t);
    co_return out;
}

}  // namespace

// Matching is exact and case-sensitive. An unlisted state such as "PAUSED_PLAYBACK" gives Skipped,
// so an unfamiliar answer never removes a member.
MemberPlay member_play(const SyncTarget& target, const std::string& state) {
    if (is_bluesound(target)) {
        if (state == "play" || state == "stream") return MemberPlay::Playing;
        return state == "stop" ? MemberPlay::Stopped : MemberPlay::Skipped;
    }
    if (state == "PLAYING") return MemberPlay::Playing;
    return state == "STOPPED" || state == "NO_MEDIA_PRESENT" ? MemberPlay::Stopped : MemberPlay::Skipped;
}

boost::asio::awaitable<std::vector<PositionSample>> poll_playing_members(GroupIo& io,
                                                                         std::vector<SyncTarget>& members) {
    std::vector<boost::asio::awaitable<MemberReading>> tasks;
    for (const auto& t : members) tasks.push_back(read_member(io, t));
    auto joined = co_await join_all(std::move(tasks));
    std::vector<PositionSample> out;
    std::vector<SyncTarget> still;
    // With one member playing, one paused and one stopped, this normally yields one sample and
    // keeps two members, so samples must be matched by renderer id, not by index.
    for (std::size_t i = 0; i < joined.size(); ++i) {
        const auto& t = members[i];
        if (joined[i].failure) {
            still.push_back(t);
            continue;
        }
        auto& r = joined[i].value;
        if (r.play == MemberPlay::Stopped) {
            VLOG_INFO(kTarget, "[Sync] drift monitor: '{}' is {} — it leaves the group's correction", t.name,
                      r.state);
            continue;
        }
        if (r.play == MemberPlay::Skipped && !r.state.empty())
            VLOG_DEBUG(kTarget, "[Sync] drift monitor: '{}' is {} — not read this time", t.name, r.state);
        still.push_back(t);
        if (r.sample) out.push_back(std::move(*r.sample));
    }
    // Replaced only after the loop, because `t` refers into `members` and its indices pair with
    // `joined`.
    members = std::move(still);
    co_return out;
}

}  // namespace velmora::multizone
