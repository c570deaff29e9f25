// Runs a fuzz target over every file of its seed corpus, so that the seeds are an ordinary test
// in builds without libFuzzer. Exits non-zero only by crashing (or by a sanitizer report), or when
// the target is unknown or its corpus is empty.
//   fuzz_seeds TARGET PATH…
#include "fuzz/seed_driver.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const fuzzseeds::Target* target = nullptr;
  if (argc > 1) {
    for (const auto& t : fuzzseeds::Targets()) {
      if (std::strcmp(t.name, argv[1]) == 0) target = &t;
    }
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: fuzz_seeds TARGET PATH...; targets:");
    for (const auto& t : fuzzseeds::Targets()) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  int files = 0;
  for (int i = 2; i < argc; ++i) {
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::is_directory(argv[i])) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(argv[i])) {
        if (e.is_regular_file()) paths.push_back(e.path());
      }
    } else {
      paths.emplace_back(argv[i]);
    }
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++files;
    }
  }
  std::printf("%s: ran %d seed inputs\n", target->name, files);
  return files > 0 ? 0 : 1;
}
