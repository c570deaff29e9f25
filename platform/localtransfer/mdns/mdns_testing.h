// A small DNS message reader and writer, apart from the responder's own, for tests that check
// what goes over the wire: a reply parsed into its questions and records (PTR and SRV targets,
// SRV ports, TXT strings, A addresses), and a one-question query.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::localtransfer::mdns::testing {

// One struct serves all record types: Parse fills the fields marked with the record's type and
// leaves the others at their defaults.
struct Rr {
  std::string name;
  int type = 0;
  int cls = 0;  // with the cache-flush bit
  std::uint32_t ttl = 0;
  std::string target;            // PTR, SRV
  int port = 0;                  // SRV
  std::vector<std::string> txt;  // TXT
  std::string address;           // A
};

// Parse also puts authority records into additional, so that list is everything after the answer
// section.
struct Message {
  int id = 0, flags = 0;
  std::vector<std::string> questions;
  std::vector<Rr> answers, additional;
};

// Reads a big-endian number. The cast to an unsigned byte keeps values such as 0x84 from turning
// negative, and at() throws when the message is too short.
inline int U16(const std::string& p, std::size_t at) {
  return (static_cast<std::uint8_t>(p.at(at)) << 8) | static_cast<std::uint8_t>(p.at(at + 1));
}

// Reads a name that may be compressed and moves at past the bytes it takes up where it began. With
// the bytes c0 0c, reading continues at offset 12 but at advances by just 2.
inline std::string ReadName(const std::string& p, std::size_t& at) {
  std::string name;
  std::size_t pos = at;
  bool jumped = false;
  // Labels and pointers both count as hops, so pointers that form a circle end in an exception
  // instead of an endless loop.
  for (int hops = 0; hops < 64; ++hops) {
    int length = static_cast<std::uint8_t>(p.at(pos));
    if ((length & 0xc0) == 0xc0) {
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = static_cast<std::size_t>(((length & 0x3f) << 8) |
                                     static_cast<std::uint8_t>(p.at(pos + 1)));
      continue;
    }
    if (length == 0) {
      if (!jumped) at = pos + 1;
      return name + ".";
    }
    if (!name.empty()) name += '.';
    name += p.substr(pos + 1, static_cast<std::size_t>(length));
    pos += 1 + static_cast<std::size_t>(length);
  }
  throw std::runtime_error("name loop");
}

inline Message Parse(const std::string& p) {
  Message m;
  m.id = U16(p, 0);
  m.flags = U16(p, 2);
  const int qd = U16(p, 4), an = U16(p, 6), ns = U16(p, 8), ar = U16(p, 10);
  std::size_t at = 12;
  for (int i = 0; i < qd; ++i) {
    m.questions.push_back(ReadName(p, at));
    // Skips the question's type and class, two bytes each.
    at += 4;
  }
  for (int i = 0; i < an + ns + ar; ++i) {
    Rr r;
    r.name = ReadName(p, at);
    r.type = U16(p, at);
    r.cls = U16(p, at + 2);
    r.ttl = (static_cast<std::uint32_t>(U16(p, at + 4)) << 16) |
            static_cast<std::uint32_t>(U16(p, at + 6));
    const std::size_t length = static_cast<std::size_t>(U16(p, at + 8));
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes.
    at += 10;
    const std::size_t end = at + length;
    // The data is read with its own position, so that at can jump to end even for types not
    // decoded here.
    std::size_t rd = at;
    if (r.type == 12) r.target = ReadName(p, rd);
    if (r.type == 33) {
      // SRV data starts with priority and weight, two bytes each, so the port is at offset 4 and
      // the target at 6.
      r.port = U16(p, rd + 4);
      rd += 6;
      r.target = ReadName(p, rd);
    }
    if (r.type == 16) {
      while (rd < end) {
        std::size_t n = static_cast<std::uint8_t>(p.at(rd));
        r.txt.push_back(p.substr(rd + 1, n));
        rd += 1 + n;
      }
    }
    if (r.type == 1 && length == 4) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, p.data() + at, text, sizeof text);
      r.address = text;
    }
    at = end;
    (i < an ? m.answers : m.additional).push_back(r);
  }
  return m;
}

// Builds a header with flags 0 and a question count of 1, then the name as length-prefixed labels:
// "_tcp.local" becomes 4 "_tcp" 5 "local" 0. With unicast the class is 0x8001, which asks for a
// direct reply.
inline std::string Query(int id, const std::string& name, int type, bool unicast) {
  std::string q;
  auto put16 = [&](int v) {
    q += static_cast<char>((v >> 8) & 0xff);
    q += static_cast<char>(v & 0xff);
  };
  put16(id);
  put16(0);
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += '\0';
  put16(type);
  put16(1 | (unicast ? 0x8000 : 0));
  return q;
}

// The pointer refers into the list, so it is valid only as long as the caller's vector lives
// unchanged.
inline const Rr* Find(const std::vector<Rr>& list, int type) {
  for (const Rr& r : list) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

// The answers and then the additional records.
inline std::vector<Rr> AllOf(const Message& m) {
  std::vector<Rr> all = m.answers;
  all.insert(all.end(), m.additional.begin(), m.additional.end());
  return all;
}

}  // namespace platform::localtransfer::mdns::testing
