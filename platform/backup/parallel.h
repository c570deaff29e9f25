// Work on many backup files at once, with the outcome of doing it one by one.
#pragma once

#include <cstddef>
#include <functional>

#include "base/errors/errors.h"

namespace platform::backup {

// Runs each(0) … each(count - 1) on up to workers threads and returns the error of the lowest
// index that failed: what a loop that stops at its first failure reports. Indexes above a
// failure may or may not have run. each must be safe to call from several threads.
base::Error ForEachInOrder(std::size_t count, const std::function<base::Error(std::size_t)>& each,
                           unsigned workers = 4);

}  // namespace platform::backup
