// The embedding client: sentence embeddings computed by the native helper program
// varnestra-embedding-helper, which the client starts on the first request and keeps running
// between requests. Callers depend on the Client interface; New builds the real client.
//
// The helper's client is not built yet: New reports kNotAvailable, so that a server wired
// against it runs without embeddings and says so, until the real client replaces it here.
//
// Implementations of Client must be safe for concurrent use: answer workers share one client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace embedding {

inline const base::Error kNotAvailable = base::Sentinel("embedding client not available");

// Where the helper and its model lie, and its time limits; a zero duration takes the client's
// own default.
struct ClientOptions {
  std::string HelperPath;
  std::string ModelPath;
  std::string TokenizerDir;
  std::chrono::milliseconds StartupTimeout{0};
  std::chrono::milliseconds RequestTimeout{0};
  std::chrono::milliseconds IdleTimeout{0};
  std::chrono::milliseconds MaxAge{0};
};

class Client {
 public:
  virtual ~Client() = default;
  // One vector per text, in the order of texts.
  virtual base::Result<std::vector<std::vector<float>>> Embed(
      const base::Context& ctx, const std::vector<std::string>& texts) = 0;
  // Stops the helper program; the client is unusable afterwards.
  virtual base::Error Close() = 0;
};

// Creates a client (loading the tokenizer now, starting the helper later), or an error.
using ClientFactory = std::function<base::Result<std::unique_ptr<Client>>(const ClientOptions&)>;
base::Result<std::unique_ptr<Client>> New(const ClientOptions& options);

}  // namespace embedding
