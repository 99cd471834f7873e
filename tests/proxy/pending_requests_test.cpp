// The pending requests' bound per account, as the server meets it: which
// connection makes room for the one that joins.
#include "proxy/pending_requests.hpp"

#include <gtest/gtest.h>

namespace velmora::proxy {
namespace {

constexpr PendingAccount kOwner = 1000, kOther = 1001, kThird = 1002;

TEST(PendingRequests, RoomIsTakenFromTheAccountHoldingTheMostAndNeverFromTheOwnersShare) {
    // 8 in all: the owner keeps 2 of them, the others share 6.
    PendingRequests pending(8, kOwner);
    std::uint64_t next = 1;
    auto join = [&](PendingAccount a) -> std::optional<std::uint64_t> {
        auto victim = pending.join({next++, nullptr}, a);
        if (!victim) return std::nullopt;
        return victim->id;
    };
    const struct {
        PendingAccount joins;
        std::optional<std::uint64_t> dropped;
    } steps[] = {
        {kOther, {}}, {kOther, {}}, {kOther, {}}, {kOther, {}}, {kOther, {}}, {kOther, {}},  // 1-6
        {kOther, 1},   // 7: the others are at their 6: the oldest of theirs
        {kOwner, {}},  // 8, 9: the owner's share is free
        {kOwner, {}},  //
        {kOther, 2},   // 10: the owner's two stay
        {kThird, 3},   // 11: from the account holding the most, whoever joins
        {kOwner, 4},   // 12: all 8 held, the owner at its share: from the others
        {kOwner, 5},   // 13: the others' 4 against the owner's 3
        {kOwner, 8},   // 14: the owner's 4 against 3: its own oldest
        {kThird, 9},   // 15: still the owner's, holding the most
    };
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(join(steps[i].joins), steps[i].dropped) << "step " << i + 1;
    EXPECT_EQ(pending.held_by(kOwner), 3u);
    EXPECT_EQ(pending.held_by(kOther), 3u);
    EXPECT_EQ(pending.size(), 8u);
}

TEST(PendingRequests, OutOfDescriptorsTheOwnerGivesUpOnlyPastItsShareOrWhenAlone) {
    PendingRequests pending(8, kOwner);
    pending.join({1, nullptr}, kOwner);
    pending.join({2, nullptr}, kOwner);
    pending.join({3, nullptr}, kOther);
    EXPECT_EQ(pending.take_victim()->id, 3u);
    EXPECT_EQ(pending.take_victim()->id, 1u);  // alone now
    EXPECT_TRUE(pending.leave(2));
    EXPECT_FALSE(pending.take_victim());
}

}  // namespace
}  // namespace velmora::proxy
