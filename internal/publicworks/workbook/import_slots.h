// The gate in front of budget imports. Reading an uploaded budget, inspecting it, storing it and
// answering it take several times the file's size in memory (a 20 MiB budget of 90,000 pay items
// about 125 MiB), so only a few imports may hold one at once; the others wait for a slot.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace publicworks::workbook {

// Imports that may hold a budget in memory at once.
inline constexpr int kImportSlots = 2;
// How long an upload waits for a slot. The last of eight 20 MiB uploads sent at once waits
// about 15 s for its own.
inline constexpr std::chrono::milliseconds kImportSlotWait{60'000};

class ImportSlots {
 public:
  // One taken slot, given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    // The slots taken just after this one was, itself included.
    int busy() const noexcept { return busy_; }

   private:
    friend class ImportSlots;
    Slot(ImportSlots* slots, int busy) noexcept : slots_(slots), busy_(busy) {}
    ImportSlots* slots_;
    int busy_;
  };

  explicit ImportSlots(int slots = kImportSlots) : size_(slots), free_(slots) {}
  ImportSlots(const ImportSlots&) = delete;
  ImportSlots& operator=(const ImportSlots&) = delete;

  // A free slot, waiting for one at most wait: base::kDeadlineExceeded when none came free in
  // time, ctx's error when ctx ended first (the client went away, the server stops).
  base::Result<Slot> Acquire(const base::Context& ctx, std::chrono::milliseconds wait);

  int size() const noexcept { return size_; }
  // Acquire calls waiting for a slot now.
  int waiting();

 private:
  void Release();

  const int size_;
  std::mutex mu_;
  std::condition_variable freed_;
  int free_;
  int waiting_ = 0;
};

}  // namespace publicworks::workbook
