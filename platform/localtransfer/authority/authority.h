// The client of the maker's product-exchange authority: device registration, keys and pairing
// for device-to-device transfers. A stand-in for now: New checks its settings as the real client
// will; no request is made yet.
// The client is safe for concurrent use: it is only read after New.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::localtransfer::authority {

inline const base::Error ErrUnavailable = base::Sentinel("product exchange authority unavailable");

// Returns the installation credential, read lazily for each request.
using CredentialFunc = std::function<base::Result<std::string>(const base::Context&)>;

struct HTTPOptions {
  std::chrono::nanoseconds timeout{0};
};

// The longest, and the substitute for any out-of-range, request time-out.
inline constexpr std::chrono::seconds kMaxTimeout{10};

class Client {
 public:
  const std::string& base_url() const { return base_url_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  friend base::Result<std::shared_ptr<Client>> New(std::string_view, CredentialFunc,
                                                   std::optional<HTTPOptions>);
  Client() = default;
  std::string base_url_;
  CredentialFunc credential_;
  std::chrono::nanoseconds timeout_{kMaxTimeout};
};

// base_url must be an absolute https URL with a host, no user information, query or fragment,
// and an empty or "/" path; credential must be set. Otherwise ErrUnavailable. A time-out outside
// 1 ns..10 s becomes 10 s; redirects are never followed.
base::Result<std::shared_ptr<Client>> New(std::string_view base_url, CredentialFunc credential,
                                          std::optional<HTTPOptions> http = std::nullopt);

}  // namespace platform::localtransfer::authority
