// Texts that the string scans of the reader and the writer are tested among: short ones and ones
// long enough for several sixteen-byte steps, ASCII, CJK and mixed, cut at every boundary between
// whole characters.
#pragma once

#include <string>
#include <vector>

namespace base::json::testing {

// Calls fn(description, before, after) for every filler and every cut of it.
template <typename Fn>
void ForEachCutFiller(Fn fn) {
  const std::vector<std::string> kFillers = {
      "0123456789abcdefghij",
      "\xe5\xa0\xb1\xe5\x83\xb9\xe5\xb7\xa5",
      "0123456789abcdefghij0123456789abcdefghij",
      "\xe5\xa0\xb1\xe5\x83\xb9\xe5\xb7\xa5\xe7\xa8\x8b\xe5\xa0\xb1\xe5\x83\xb9\xe5\xb7\xa5\xe7\xa8"
      "\x8b\xe5\xa0\xb1\xe5\x83\xb9\xe5\xb7\xa5\xe7\xa8\x8b",
      "ab \xe5\xa0\xb1\xe5\x83\xb9 cd \xe5\xb7\xa5 e \xe7\xa8\x8b\xe5\xa0\xb1 fgh \xe5\x83\xb9 ij",
  };
  for (const auto& filler : kFillers) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      if (at < filler.size() && (static_cast<unsigned char>(filler[at]) & 0xC0) == 0x80) continue;
      fn("at " + std::to_string(at) + " of " + filler, filler.substr(0, at), filler.substr(at));
    }
  }
}

}  // namespace base::json::testing
