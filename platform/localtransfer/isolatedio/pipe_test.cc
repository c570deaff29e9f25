/*
 * Checks the pipe's two promises: a write ends only when its bytes are read, and closes or
 * deadlines end an operation that would otherwise wait.
 */
#include "platform/localtransfer/isolatedio/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/context/context.h"

namespace platform::localtransfer::isolatedio {
namespace {

TEST(SyncPipeTest, WriteReturnsOnlyWhenEverythingWasRead) {
  auto [a, b] = MakePipe();
  std::atomic<bool> returned{false};
  std::thread writer([&, &a = a] {
    IoResult put = a.Write(std::string("0123456789"));
    EXPECT_EQ(put.n, 10u);
    EXPECT_FALSE(put.err);
    returned = true;
  });
  std::uint8_t buffer[4];
  std::string got;
  while (got.size() < 8) {
    // The cap gives two reads of 4 bytes and stops at 8, leaving exactly two of the ten unread.
    auto n = b.Read(std::span(buffer, std::min<size_t>(4, 8 - got.size())));
    ASSERT_TRUE(n.has_value());
    got.append(reinterpret_cast<char*>(buffer), *n);
  }
  EXPECT_FALSE(returned) << "two bytes are still unread";
  auto rest = b.Read(buffer);
  ASSERT_TRUE(rest.has_value());
  got.append(reinterpret_cast<char*>(buffer), *rest);
  // The flag is set after Write returns, so only the join makes the last check reliable.
  writer.join();
  EXPECT_EQ(got, "0123456789");
  EXPECT_TRUE(returned);
}

TEST(SyncPipeTest, CloseAndDeadlinesEndWaits) {
  auto [a, b] = MakePipe();
  std::uint8_t buffer[4];
  a.SetReadDeadline(DeadlineClock::now());
  auto timed_out = a.Read(buffer);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(base::Is(timed_out.error(), base::kDeadlineExceeded));

  b.SetWriteDeadline(DeadlineClock::now());
  // The deadline has already passed, so Write gives up before publishing the byte, and the later
  // read cannot see it.
  IoResult unread = b.Write(std::string("x"));
  EXPECT_EQ(unread.n, 0u);
  EXPECT_TRUE(base::Is(unread.err, base::kDeadlineExceeded));
  b.SetWriteDeadline(std::nullopt);

  std::thread closer([&, &b = b] { b.Close(); });
  // Without this, a read that ran before the close would report the old deadline instead of
  // waiting.
  a.SetReadDeadline(std::nullopt);
  auto end = a.Read(buffer);
  closer.join();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u) << "the other end's close is the end of the stream";
  EXPECT_TRUE(base::Is(a.Write(std::string("y")).err, kClosedPipe));
  a.Close();
  // Both ends are closed now, and the end's own close takes precedence over the end of the stream.
  EXPECT_TRUE(base::Is(a.Read(buffer).error(), kClosedPipe));
}

}  // namespace
}  // namespace platform::localtransfer::isolatedio
