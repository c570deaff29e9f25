// Bytes from the operating system's cryptographic random source, for keys, nonces and tokens.
// The source does not fail once the system has booted; if it ever does, the process aborts
// rather than hand out predictable bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace base::crypto {

std::vector<std::uint8_t> RandomBytes(std::size_t n);
void FillRandom(std::span<std::uint8_t> out) noexcept;

}  // namespace base::crypto
