#pragma once
// The drift monitor's readings: only members that are playing count. A
// paused or transitioning member is left out of one check; a member that is
// stopped (the user stopped it, or its track ended) leaves the group's
// correction for good, so that the monitor never seeks what nobody plays.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "multizone/sync_profiles.hpp"
#include "multizone/tick_measure.hpp"

namespace velmora::multizone {

struct GroupIo;

// What a member's transport says about the drift check.
enum class MemberPlay { Playing, Skipped, Stopped };
// UPnP states as GetTransportInfo reports them, Bluesound states as /Status does.
MemberPlay member_play(const SyncTarget& target, const std::string& state);

// Readings of the members that play, in member order; members found stopped
// are removed from `members` (each removal is logged). All members are read
// at once.
boost::asio::awaitable<std::vector<PositionSample>> poll_playing_members(GroupIo& io,
                                                                         std::vector<SyncTarget>& members);

}  // namespace velmora::multizone
