// The bounded hand-over between senders and one receiver: what the receiver
// sees as senders come and go, and what a sender sees once the receiver is
// gone.
#include "core/bounded_queue.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

using Queue = BoundedQueue<std::string>;
// Longer than any wait here should take: only a hang reaches it.
constexpr auto kHang = std::chrono::minutes(2);

TEST(BoundedQueue, ItemsArriveInOrderPastTheCapacityAndTheQueueClosesWithItsLastSender) {
    Queue q(2, 2);
    std::jthread sender([&] {
        for (const char* s : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(q.send(s));
        q.drop_sender();
    });
    std::string got;
    std::string item;
    ASSERT_EQ(q.recv(item, kHang), Queue::Recv::Item);
    got += item;
    q.drop_sender();  // the second sender goes with items still to come
    while (auto next = q.recv()) got += *next;
    EXPECT_EQ(got, "abcde");
    EXPECT_EQ(q.recv(item, kHang), Queue::Recv::Closed);
}

TEST(BoundedQueue, AGoneReceiverRefusesSendsAndDropsTheQueued) {
    Queue q(1, 1);
    ASSERT_TRUE(q.send("queued"));
    q.receiver_gone();
    EXPECT_FALSE(q.send("refused"));  // full, yet it does not wait
    q.drop_sender();
    EXPECT_FALSE(q.recv());
}

}  // namespace
}  // namespace velmora::core
