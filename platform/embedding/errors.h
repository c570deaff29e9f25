// The embedding package's four error kinds. Every error of the client and the tokenizer is a kind
// alone, a kind with a detail ("kind text: detail", still recognised as the kind by base::Is), or
// an error of the caller's own context.
#pragma once

#include <string_view>

#include "base/errors/errors.h"

namespace platform::embedding {

inline const base::Error ErrInvalidInput = base::Sentinel("invalid embedding input");
inline const base::Error ErrHelperUnavailable = base::Sentinel("embedding helper unavailable");
inline const base::Error ErrHelperTimeout = base::Sentinel("embedding helper timeout");
inline const base::Error ErrHelperProtocol = base::Sentinel("embedding helper protocol error");

// "kind: detail", recognised as kind.
inline base::Error WithDetail(const base::Error& kind, std::string_view detail) {
  return base::WithMessage(kind, kind.Message() + ": " + std::string(detail));
}

}  // namespace platform::embedding
