// Wrap confines one transfer socket: it hands the socket to a fresh varnestra-transfer-io
// process that runs confined (launch.h) and returns a Conn through which the server reads and
// writes the peer's bytes without ever touching the socket again.
//
// A Conn is an ordinary stream connection for its user. Its bytes travel through an in-memory
// synchronous pipe and the helper's standard streams; each direction carries at most MaxBytes;
// a Write returns only after the helper has reported that the bytes reached the socket; and
// everything ends by one deadline at most 120 seconds after Wrap. One reader and one writer may
// use a Conn at once, and Close may be called from any thread, any number of times; the user must
// Close it (destroying it closes it too).
//
// After the Conn is handed out, a failure of the helper is seen by its user as the end of the
// stream; peer EOF or the end of the user's writes ends the whole pump.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "base/timeutil/clock.h"
#include "platform/localtransfer/isolatedio/pipe.h"

namespace platform::localtransfer::isolatedio {

inline const base::Error ErrConfinement = base::Sentinel("isolated transfer I/O failed");
inline const base::Error ErrByteLimit = base::Sentinel("isolated transfer byte limit exceeded");
inline const base::Error kHelperDidNotStop =
    base::Sentinel("helper did not stop within one second");

inline constexpr std::chrono::seconds kMaxLifetime{120};
inline constexpr std::chrono::seconds kMarkerWait{5};
inline constexpr std::chrono::seconds kStopWait{1};

struct Options {
  // Absolute path of the installed helper.
  std::string Helper;
  // Absolute path of the private state directory the helper is copied into (state.h).
  std::string StateDir;
  // When the transfer must be over.
  base::Time ExpiresAt;
  // The byte limit of each direction, 1 to 33,554,432.
  std::int64_t MaxBytes = 0;
  // The clock for ExpiresAt and the helper's deadline; empty: the system clock.
  base::Clock Now;
};

class Conn {
 public:
  struct State;
  explicit Conn(std::shared_ptr<State> state);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Some bytes, or 0 at the end of the stream. One byte beyond MaxBytes in all closes the Conn
  // and gives ErrByteLimit with nothing of that read.
  base::Result<size_t> Read(std::span<std::uint8_t> into);
  // Writes all bytes and returns once the helper has reported them on the socket. A write that
  // would pass MaxBytes closes the Conn and writes nothing (ErrByteLimit); on any error the Conn
  // is closed and n is what was acknowledged.
  IoResult Write(base::encoding::ByteView bytes);
  base::Error SetReadDeadline(Deadline deadline);
  base::Error SetWriteDeadline(Deadline deadline);
  base::Error SetDeadline(Deadline deadline);
  // "address:port" of the wrapped TCP connection, taken when Wrap ran.
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  // Stops the helper and waits at most one second for its end; gives the clean-up's error, or
  // ErrConfinement with kHelperDidNotStop.
  base::Error Close();

 private:
  std::shared_ptr<State> state_;
};

// Takes ownership of socket_fd, a connected TCP socket, and closes it before returning in every
// outcome. Returns once the helper has announced itself, or the error.
base::Result<std::unique_ptr<Conn>> Wrap(const base::Context& ctx, int socket_fd,
                                         const Options& options);

}  // namespace platform::localtransfer::isolatedio
