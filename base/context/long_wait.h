// A wait that may last long while the rest of the program has other work that does not need what
// is awaited: a thread's turn of a share of the database pool, say. The code that waits marks it
// with a LongWait, and whoever runs the thread (the HTTP server, on its handler threads) may watch
// for such waits, so that it gives its other work another thread at once rather than waiting to
// see its queue stop moving.
#pragma once

namespace base {

class LongWaitWatcher {
 public:
  virtual void LongWaitBegins() = 0;
  virtual void LongWaitEnds() = 0;

 protected:
  ~LongWaitWatcher() = default;
};

// Sets the calling thread's watcher (nullptr for none) and returns the one it had.
LongWaitWatcher* WatchLongWaits(LongWaitWatcher* watcher) noexcept;

// Tells the thread's watcher, if any, that a long wait begins, and on destruction that it ended.
class LongWait {
 public:
  LongWait();
  ~LongWait();
  LongWait(const LongWait&) = delete;
  LongWait& operator=(const LongWait&) = delete;

 private:
  LongWaitWatcher* watcher_;
};

}  // namespace base
