// A stand-in for varnestra-embedding-helper that speaks its frames with chosen faults, so that the
// embedding client's handling of each can be shown without ONNX Runtime. Its one argument (the
// client's model path) is "BEHAVIOUR" or "BEHAVIOUR,LOG": on every start it appends its pid and
// the size of its environment to LOG.
//
//   ok           READY, then row r of every answer is the unit vector along component r
//   norm=X       like ok, with component 0 = sqrt(X) so that the sum of squares is X
//   dim384       the dimension field and the vectors have 384 components
//   run-failed   every EMBED is answered with the error code RUN_FAILED
//   no-ping      reads and never answers, and ignores the end of its input
//   exit         exits with status 3 before reading anything
//   short        answers one vector fewer than asked
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool ReadFull(void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(0, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void WriteAll(const std::string& s) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w <= 0) std::_Exit(0);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void PutU32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutFloat(std::string& s, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  PutU32(s, bits);
}

std::string Framed(const std::string& payload) {
  std::string s;
  PutU32(s, static_cast<std::uint32_t>(payload.size()));
  return s + payload;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  std::string behaviour = argv[1];
  if (auto comma = behaviour.find(','); comma != std::string::npos) {
    std::string log = behaviour.substr(comma + 1);
    behaviour.resize(comma);
    int env_count = 0;
    for (char** e = environ; *e; ++e) ++env_count;
    if (FILE* f = std::fopen(log.c_str(), "a")) {
      std::fprintf(f, "%d %d\n", static_cast<int>(::getpid()), env_count);
      std::fclose(f);
    }
  }
  if (behaviour == "exit") return 3;
  double norm = 1;
  if (behaviour.rfind("norm=", 0) == 0) norm = std::atof(behaviour.c_str() + 5);
  const std::uint32_t dimension = behaviour == "dim384" ? 384 : 512;

  for (;;) {
    std::uint8_t header[4];
    if (!ReadFull(header, 4)) break;
    const std::uint32_t length =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    std::vector<std::uint8_t> payload(length);
    if (!ReadFull(payload.data(), length)) break;
    if (behaviour == "no-ping") continue;
    if (payload[0] == 0x02) {
      WriteAll(Framed(std::string(1, '\x01')));
      continue;
    }
    if (behaviour == "run-failed") {
      std::string e(1, '\x00');
      PutU32(e, 10);
      WriteAll(Framed(e + "RUN_FAILED"));
      continue;
    }
    std::uint32_t rows = payload[1] | payload[2] << 8 | payload[3] << 16 |
                         static_cast<std::uint32_t>(payload[4]) << 24;
    if (behaviour == "short") --rows;
    std::string v(1, '\x01');
    PutU32(v, rows);
    PutU32(v, dimension);
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t k = 0; k < dimension; ++k) {
        float f = k == r % dimension ? 1.0f : 0.0f;
        if (norm != 1 && k == 0) f = static_cast<float>(std::sqrt(norm));
        if (norm != 1 && k == r % dimension && k != 0) f = 0;
        PutFloat(v, f);
      }
    }
    WriteAll(Framed(v));
  }
  if (behaviour == "no-ping") {
    for (;;) ::pause();
  }
  return 0;
}
