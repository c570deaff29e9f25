// One confined launch of the transfer I/O helper and the relay of its standard streams, from
// start to end on the caller's thread. The Linux layer in place of a disposable AppContainer
// profile, a one-process job object and an inherited-handle list is base::proc::SpawnConfined.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "platform/localtransfer/isolatedio/pipe.h"

namespace platform::localtransfer::isolatedio {

// Where one of the helper's output streams goes. An error refuses the bytes, which ends that
// relay and stops the helper.
using StreamSink = std::function<base::Error(base::encoding::ByteView)>;

// The fixed environment of the helper; nothing of the server's own passes.
std::vector<std::string> cleanEnvironment();

// Starts program (a helper copy made by helperCopy) confined to its own folder with the command
// line program, mode, "3", args…, the socket as descriptor 3, input as its stdin, and relays its
// stdout to output and its stderr to status until it ends. Stops it when ctx ends. Gives the
// launch's error once the helper has ended and every relay thread is done: the start failure
// ("CreateProcess AppContainer: …"), or the exit code ("AppContainer child exit %d") joined with
// the relays' errors, or ctx's error.
base::Error runNative(const base::Context& ctx, const std::string& program, const std::string& mode,
                      const std::vector<std::string>& args, int socket_fd, PipeEnd input,
                      StreamSink output, StreamSink status);

}  // namespace platform::localtransfer::isolatedio
