// The gate in front of budget imports. Reading an uploaded budget, inspecting it, storing it and
// answering it take several times the file's size in memory (a 20 MiB budget of 90,000 pay items
// about 125 MiB), so only a few imports may hold one at once; the others wait for a slot.
#pragma once

#include <chrono>

#include "base/context/slots.h"

namespace publicworks::workbook {

// Imports that may hold a budget in memory at once.
inline constexpr int kImportSlots = 2;
// How long an upload waits for a slot. The last of eight 20 MiB uploads sent at once waits
// about 15 s for its own.
inline constexpr std::chrono::milliseconds kImportSlotWait{60'000};

using ImportSlots = base::Slots;

}  // namespace publicworks::workbook
