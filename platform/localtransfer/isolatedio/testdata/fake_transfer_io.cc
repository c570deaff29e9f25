// Misbehaving stand-ins for varnestra-transfer-io, one per FAKE_MODE, started by the tests
// through the real confined launch. Static for the same reason as the real helper.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void Put(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) _exit(1);
    done += static_cast<size_t>(n);
  }
}

[[maybe_unused]] void Frame(std::uint64_t count) {
  std::string frame(8, '\0');
  for (int i = 7; i >= 0; --i, count >>= 8) frame[i] = static_cast<char>(count & 0xff);
  Put(2, frame);
}

// Reads stdin until its end; after every chunk, ack(total so far, chunk size).
template <typename Ack>
int Drain(Ack ack) {
  char buffer[65536];
  std::uint64_t total = 0;
  for (ssize_t got; (got = read(0, buffer, sizeof buffer)) > 0;) {
    total += static_cast<std::uint64_t>(got);
    ack(total, static_cast<std::uint64_t>(got));
  }
  return 0;
}

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#if FAKE_MODE == 1  // echoes its deadline and limit, marker split over writes, honest frames
  Put(1, "TV");
  Put(1, "IO");
  Put(1, "0001" + std::string(argv[3]) + " " + argv[4] + " " + argv[2] + "\n");
  return Drain([](std::uint64_t total, std::uint64_t) {
    // One byte at a time: the launcher must assemble frames from pieces.
    std::string frame(8, '\0');
    for (int i = 7; i >= 0; --i) frame[i] = static_cast<char>((total >> (8 * (7 - i))) & 0xff);
    for (char byte : frame) Put(2, std::string(1, byte));
  });
#elif FAKE_MODE == 2  // a wrong fourth marker byte, then data that must never be read
  Put(1, "TVIX0001 after the wrong byte");
  return Drain([](std::uint64_t, std::uint64_t) {});
#elif FAKE_MODE == 3  // never says anything
  return Drain([](std::uint64_t, std::uint64_t) {});
#elif FAKE_MODE == 4  // counts down
  Put(1, "TVIO0001");
  return Drain([](std::uint64_t total, std::uint64_t) {
    Frame(total - 1);
    Frame(total - 2);
  });
#elif FAKE_MODE == 5  // repeats a count
  Put(1, "TVIO0001");
  return Drain([](std::uint64_t total, std::uint64_t) {
    Frame(total - 1);
    Frame(total - 1);
  });
#elif FAKE_MODE == 6  // reports more than it was given
  Put(1, "TVIO0001");
  return Drain([](std::uint64_t total, std::uint64_t) { Frame(total + 1); });
#elif FAKE_MODE == 7  // gives up before the marker
  return 2;
#elif FAKE_MODE == 8  // takes every byte and never reports one on the socket
  Put(1, "TVIO0001");
  return Drain([](std::uint64_t, std::uint64_t) {});
#endif
}
