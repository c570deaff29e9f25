/*
 * Keeps one watcher per thread; a LongWait remembers the watcher found at construction, so begin
 * and end reach the same one even if it is replaced meanwhile.
 */
#include "base/context/long_wait.h"

namespace base {
namespace {

thread_local LongWaitWatcher* thread_watcher = nullptr;

}  // namespace

LongWaitWatcher* WatchLongWaits(LongWaitWatcher* watcher) noexcept {
  LongWaitWatcher* previous = thread_watcher;
  thread_watcher = watcher;
  return previous;
}

LongWait::LongWait() : watcher_(thread_watcher) {
  if (watcher_ != nullptr) watcher_->LongWaitBegins();
}

LongWait::~LongWait() {
  if (watcher_ != nullptr) watcher_->LongWaitEnds();
}

}  // namespace base
