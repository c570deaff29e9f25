// The fuzz targets whose seeds fuzz_seeds runs, each entry point under the target's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzzseeds {

struct Target {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// Written by the build (varnestra_fuzz_seeds in cmake/varnestra.cmake).
std::span<const Target> Targets();

}  // namespace fuzzseeds
