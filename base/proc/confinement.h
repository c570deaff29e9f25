// The seccomp canary shared by the confined launcher and the programs it starts: the launcher's
// filter answers getpgid(kSeccompCanaryPid) with kSeccompCanaryErrno, an answer no kernel gives
// on its own, so a child can prove that the filter is ours and in force. Plain constants, so that
// a static program without the rest of base may include it.
#pragma once

namespace base::proc {

inline constexpr long kSeccompCanaryPid = 0x56544331;  // never a real process id in a new ns
inline constexpr int kSeccompCanaryErrno = 133;        // EHWPOISON

}  // namespace base::proc
