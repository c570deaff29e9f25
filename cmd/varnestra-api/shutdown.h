// The last stage: the ordered stop of a run that got as far as serving. The application context
// is cancelled (every task bound to it ends on its own), the agent processes end, and within one
// 15-second deadline the company connector and then the HTTP server shut down; the background
// tasks are joined before the resources they use are released.
// Called once, from the start-up thread.
#pragma once

#include "cmd/varnestra-api/resources.h"

// Failures are logged ("company connector shutdown failed: …", "shutdown failed: …") and do not
// change the run's result, except one: requests or background tasks still running 5 seconds past
// the deadline, although cancelled, end the process at once with exit status 1, so that no wait
// of theirs can keep a stopped server alive.
void Shutdown(Resources& res);
