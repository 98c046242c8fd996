// Receive storage: the datagram buffer pool and the packet queue. The pool's free count
// doubles as a lifetime counter: every packet made must come back exactly once.

#include <rtp/PacketQueue.h>
#include <rtp/RTPErrors.h>
#include <rtp/RTPRawPacketPool.h>

#include <gtest/gtest.h>

#include <cstring>

namespace rtp::test {
namespace {

const RTPIPv4Address kSender(0x0a000001, 5004);

std::unique_ptr<RTPRawPacket> TakeFilled(RTPRawPacketPool &pool, uint8_t fill, size_t length) {
  uint8_t *buffer = pool.FreeBuffer();
  if (buffer == nullptr) {
    return nullptr;
  }
  std::memset(buffer, fill, length);
  return pool.Take(length, kSender, RTPTime(5.0), true);
}

TEST(RTPRawPacketPool, HandsOutEachBufferOnceAndTakesItBackOnDelete) {
  RTPRawPacketPool pool;
  EXPECT_EQ(pool.FreeBuffer(), nullptr); // not created
  ASSERT_EQ(pool.Create(2, 100), 0);
  EXPECT_EQ(pool.GetCount(), 2u);
  EXPECT_EQ(pool.GetBufferSize(), 100u);

  uint8_t *firstBuffer = pool.FreeBuffer();
  EXPECT_EQ(pool.FreeBuffer(), firstBuffer); // looking takes nothing
  auto a = TakeFilled(pool, 0xaa, 100);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetData(), firstBuffer);
  EXPECT_EQ(a->GetDataLength(), 100u);
  EXPECT_TRUE(a->IsRTP());
  EXPECT_EQ(a->GetReceiveTime().GetDouble(), 5.0);
  ASSERT_NE(a->GetSenderAddress(), nullptr);
  EXPECT_TRUE(a->GetSenderAddress()->IsSameAddress(kSender));

  auto b = TakeFilled(pool, 0xbb, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->GetData(), a->GetData());
  EXPECT_EQ(pool.GetAvailableCount(), 0u);
  EXPECT_EQ(pool.FreeBuffer(), nullptr);
  EXPECT_EQ(pool.Take(1, kSender, RTPTime(), true), nullptr);

  a.reset();
  EXPECT_EQ(pool.GetAvailableCount(), 1u);
  EXPECT_EQ(pool.FreeBuffer(), firstBuffer); // the buffer just returned is reused first
  EXPECT_EQ(pool.Take(101, kSender, RTPTime(), true), nullptr); // longer than a buffer
  EXPECT_EQ(b->GetData()[0], 0xbb);
}

TEST(RTPRawPacketPool, PacketsOutliveThePool) {
  auto pool = std::make_unique<RTPRawPacketPool>();
  ASSERT_EQ(pool->Create(4, 64), 0);
  auto kept = TakeFilled(*pool, 0x5a, 64);
  ASSERT_EQ(pool->Create(4, 64), 0); // a new set; the old one stays for the packet out
  auto fresh = TakeFilled(*pool, 0x11, 64);
  pool.reset();
  for (size_t i = 0; i < 64; ++i) {
    ASSERT_EQ(kept->GetData()[i], 0x5a);
    ASSERT_EQ(fresh->GetData()[i], 0x11);
  }
  // The sanitizer build checks that deleting them now frees both sets, once.
}

// A read fills the reserved buffers in slot order; a datagram not kept leaves its buffer to
// the next one kept, whose bytes move there, so that each packet holds its own datagram.
TEST(RTPRawPacketPool, ReservationKeepsSlotsInTheBuffersThePoolHandsOut) {
  RTPRawPacketPool pool;
  ASSERT_EQ(pool.Create(4, 16), 0);
  EXPECT_EQ(RTPRawPacketPool().Reserve(4).Count(), 0u); // not created
  RTPRawPacketPool::Reservation reservation = pool.Reserve(3);
  ASSERT_EQ(reservation.Count(), 3u);
  EXPECT_EQ(reservation.Buffer(0), pool.FreeBuffer());
  for (uint8_t slot = 0; slot < 3; ++slot) {
    std::memset(reservation.Buffer(slot), 0x10 + slot, 16);
  }
  // Slot 0 is dropped: slots 1 and 2 go into the first two buffers.
  auto one = reservation.Keep(1, 8, kSender, RTPTime(1.0), true);
  auto two = reservation.Keep(2, 16, kSender, RTPTime(2.0), false);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one->GetData(), reservation.Buffer(0));
  EXPECT_EQ(two->GetData(), reservation.Buffer(1));
  EXPECT_EQ(one->GetDataLength(), 8u);
  EXPECT_EQ(one->GetData()[7], 0x11);
  EXPECT_EQ(two->GetData()[15], 0x12);
  EXPECT_FALSE(two->IsRTP());
  EXPECT_EQ(reservation.Keep(1, 8, kSender, RTPTime(), true), nullptr); // kept already
  EXPECT_EQ(pool.GetAvailableCount(), 2u);
  EXPECT_EQ(pool.Reserve(8).Count(), 2u); // what is free
}

TEST(PacketQueue, IsFirstInFirstOutAndDeletesWhatItHolds) {
  RTPRawPacketPool pool;
  ASSERT_EQ(pool.Create(4, 8), 0);
  {
    PacketQueue<RTPRawPacket> queue;
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.PopFront(), nullptr);
    for (uint8_t i = 1; i <= 3; ++i) {
      queue.PushBack(TakeFilled(pool, i, 8));
    }
    queue.PushBack(nullptr); // nothing to queue
    EXPECT_EQ(queue.Size(), 3u);
    EXPECT_EQ(queue.Front()->GetData()[0], 1);
    EXPECT_EQ(queue.PopFront()->GetData()[0], 1);
    EXPECT_EQ(pool.GetAvailableCount(), 2u); // the popped packet went back
    queue.PushBack(TakeFilled(pool, 4, 8));
    EXPECT_EQ(queue.PopFront()->GetData()[0], 2);
    EXPECT_EQ(queue.Size(), 2u);
    // Heap packets queue the same way and go back to the heap.
    queue.PushBack(
        std::make_unique<RTPRawPacket>(std::vector<uint8_t>{9}, kSender.Clone(), RTPTime(), false));
    EXPECT_EQ(queue.Size(), 3u);
  }
  EXPECT_EQ(pool.GetAvailableCount(), 4u);
}

} // namespace
} // namespace rtp::test
