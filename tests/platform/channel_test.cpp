#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/channel.hpp"

namespace agent::platform {
namespace {

using namespace std::chrono_literals;

TEST(Channel, UnbufferedSendWaitsForAReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, TrySendOnUnbufferedNeedsAWaitingReceiver) {
  Channel<int> ch;
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  std::thread t([&] { EXPECT_EQ(ch.Recv(), 2); });
  while (!ch.TrySend(2)) std::this_thread::sleep_for(1ms);
  t.join();
}

TEST(Channel, CloseAbandonsAPendingSendAndWakesReceivers) {
  Channel<int> ch;
  std::thread sender([&] { EXPECT_FALSE(ch.Send(1)); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  sender.join();
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(2));
}

TEST(Channel, BufferedQueuesUpToCapacityAndDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, CloseDroppingDiscardsWhatIsQueued) {
  Channel<int> ch(4);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  ch.CloseDropping();
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(3));
}

TEST(Channel, RecvForTimesOut) {
  Channel<int> ch;
  EXPECT_EQ(ch.RecvFor(10ms), std::nullopt);
}

}  // namespace
}  // namespace agent::platform
