/*
 * Tests the slot count through its visible effects: what Acquire returns, what busy() reports and
 * whether another slot can still be taken. Tests with waiters first spin until waiting() shows
 * them counted, then release a slot or cancel, so the waiting path is really the one taken.
 */
#include "base/context/slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

using std::chrono::milliseconds;

// Ten minutes, so that a waiter leaves because of a release or a cancel, not because its time ran
// out.
constexpr milliseconds kLong{600'000};

// A slot taken without waiting, or nullopt when none is free.
std::optional<Slots::Slot> TakeNow(Slots& slots) {
  // With a wait of zero the deadline is already reached at the first look, but a free slot is
  // taken before the time is checked.
  base::Result<Slots::Slot> slot = slots.Acquire(base::Context::Background(), milliseconds(0));
  if (!slot) return std::nullopt;
  return std::move(*slot);
}

TEST(Slots, NoMoreHoldersThanSlotsAndEachSaysHowManyAreTaken) {
  Slots slots(2);
  std::optional<Slots::Slot> first = TakeNow(slots);
  std::optional<Slots::Slot> second = TakeNow(slots);
  ASSERT_TRUE(first && second);
  // busy() is the size less what is left free: 2 - 1 = 1 for the first, 2 - 0 = 2 for the second.
  EXPECT_EQ(first->busy(), 1);
  EXPECT_EQ(second->busy(), 2);
  base::Result<Slots::Slot> third = slots.Acquire(base::Context::Background(), milliseconds(20));
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), base::kDeadlineExceeded));

  // A slot given back is free again; one moved away is given back once, by its new holder.
  first.reset();
  Slots::Slot moved = std::move(*TakeNow(slots));
  EXPECT_EQ(moved.busy(), 2);
  EXPECT_FALSE(TakeNow(slots));
  { Slots::Slot gone = std::move(moved); }
  // The moved-from Slot no longer points at slots, so its destructor gives nothing back.
  EXPECT_TRUE(TakeNow(slots));
}

TEST(Slots, AWaiterGetsTheSlotThatIsGivenBack) {
  Slots slots(2);
  std::optional<Slots::Slot> first = TakeNow(slots);
  std::optional<Slots::Slot> second = TakeNow(slots);
  std::optional<int> busy;
  std::thread waiter([&] {
    base::Result<Slots::Slot> slot = slots.Acquire(base::Context::Background(), kLong);
    if (slot) busy = slot->busy();
  });
  while (slots.waiting() == 0) std::this_thread::yield();
  // The first slot stays held, so the waiter takes the last free one and reports 2.
  second.reset();
  waiter.join();
  EXPECT_EQ(busy, 2);
  EXPECT_EQ(slots.waiting(), 0);
}

TEST(Slots, AWaiterWhoseContextEndsLeavesWithItsErrorAndTakesNothing) {
  Slots slots(2);
  std::optional<Slots::Slot> first = TakeNow(slots);
  std::optional<Slots::Slot> second = TakeNow(slots);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // One element per thread, sized beforehand so that the references stay valid, and read after the
  // joins.
  std::vector<base::Error> errors(3);
  std::vector<std::thread> waiters;
  for (base::Error& err : errors) {
    waiters.emplace_back([&ctx = ctx, &slots, &err] {
      base::Result<Slots::Slot> slot = slots.Acquire(ctx, kLong);
      err = slot ? base::Error() : slot.error();
    });
  }
  while (slots.waiting() < 3) std::this_thread::yield();
  // Cancelling doesn't signal the waiters' condition variable; they notice when they next look at
  // ctx, about 50 ms later at most.
  cancel();
  for (std::thread& t : waiters) t.join();
  for (const base::Error& err : errors) EXPECT_TRUE(base::Is(err, base::kCanceled));
  EXPECT_EQ(slots.waiting(), 0);
  // Both slots are still held by their first holders, and only theirs.
  EXPECT_FALSE(TakeNow(slots));
  // Taking two slots again shows that the cancelled waiters did not lower the free count.
  first.reset();
  second.reset();
  std::optional<Slots::Slot> again = TakeNow(slots);
  std::optional<Slots::Slot> and_again = TakeNow(slots);
  EXPECT_TRUE(again && and_again);
}

}  // namespace
}  // namespace base
