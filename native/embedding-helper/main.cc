// varnestra-embedding-helper MODEL_ONNX: serves PING and EMBED frames on standard input and
// output for the server's embedding client (frames.h), over the model loaded at start.
#include <signal.h>

#include <cstdio>

#include "native/embedding-helper/frames.h"
#include "native/embedding-helper/model_session.h"

namespace {
constexpr int kExitUsage = 64;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: varnestra-embedding-helper MODEL_ONNX\n", stderr);
    return kExitUsage;
  }
  // A server that has gone must read as a failed write, not kill the helper mid-answer.
  ::signal(SIGPIPE, SIG_IGN);
  // Linux streams have no text mode, so switching them to binary cannot fail here.
  int status;
  {
    auto session = embedding_helper::ModelSession::Open(argv[1]);
    embedding_helper::StandardStreams streams;
    status = embedding_helper::ServeFrames(streams, *session);
  }
  return status;
}
