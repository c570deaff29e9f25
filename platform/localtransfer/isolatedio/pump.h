// The helper's side of the pump protocol: what varnestra-transfer-io runs after its command line
// was accepted. It proves that it runs confined, announces "TVIO0001" on stdout, then relays
// stdin to the socket on descriptor 3 and the socket to stdout, each direction within the byte
// limit and all of it by the deadline, and reports the running count of bytes written to the
// socket on stderr as 8-byte big-endian frames.
//
// This file is compiled into a static program without the sanitizers, so it uses nothing of our
// runtime beyond constants; it prints nothing and reports by its return value only.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::localtransfer::isolatedio {

inline constexpr char kReadyMarker[] = "TVIO0001";
inline constexpr std::int64_t kMaxPumpBytes = 33'554'432;
inline constexpr std::int64_t kMaxPumpLifetimeNanos = 120'000'000'000;
// The descriptor the launcher always passes the socket as.
inline constexpr int kSocketDescriptor = 3;

// Exit codes of the helper.
inline constexpr int kPumpOk = 0;
inline constexpr int kPumpFailed = 1;
inline constexpr int kPumpUsage = 2;

// Runs the pump with the three values after "--pump": socket handle, deadline in nanoseconds
// since the epoch, byte limit per direction. Gives kPumpOk or kPumpFailed.
int Pump(std::string_view socket_handle, std::string_view deadline, std::string_view limit);

// The helper's whole command line (argv without the program name): the exit code.
int PumpMain(int argc, const char* const* argv);

}  // namespace platform::localtransfer::isolatedio
