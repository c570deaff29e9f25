/*
 * Spreads numbered jobs over threads that draw indexes from one shared counter, while the calling
 * thread works too.
 */
#include "platform/backup/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::backup {

base::Error ForEachInOrder(std::size_t count, const std::function<base::Error(std::size_t)>& each,
                           unsigned workers) {
  std::atomic<std::size_t> next{0};
  // Starts at count, meaning no failure yet, and only ever falls.
  std::atomic<std::size_t> lowest_failed{count};
  std::mutex mu;
  base::Error first;
  auto work = [&] {
    for (;;) {
      // Indexes are taken in increasing order, so every index below a failure is run to its end.
      const std::size_t i = next.fetch_add(1);
      if (i >= count || i > lowest_failed.load()) return;
      base::Error err = each(i);
      if (!err) continue;
      std::lock_guard lock(mu);
      // Failures can arrive out of order: if 5 fails and then 3, 3 replaces it; if 3 came first, 5
      // is discarded.
      if (i < lowest_failed.load()) {
        lowest_failed.store(i);
        first = std::move(err);
      }
    }
  };
  // With count 0 no thread is started, and the caller's own pass returns at once.
  const std::size_t threads = std::min<std::size_t>(std::max(workers, 1U), count);
  std::vector<std::thread> extra;
  for (std::size_t t = 1; t < threads; ++t) extra.emplace_back(work);
  work();
  for (auto& thread : extra) thread.join();
  return first;
}

}  // namespace platform::backup
