// The embedding client: sentence embeddings computed by the native helper program
// varnestra-embedding-helper, which the client starts on the first request and keeps running
// between requests (replaced after MaxAge, stopped after IdleTimeout without a request). Callers
// depend on the Client interface; NewClient builds the real client.
//
// Every Client is safe for concurrent use; the real one holds one lock for each whole request, so
// at most one request is on the helper's pipes at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/embedding/errors.h"
#include "platform/embedding/tokenizer.h"

namespace platform::embedding {

inline constexpr int kDimension = 512;

inline constexpr std::chrono::milliseconds kDefaultStartupTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout = std::chrono::minutes(10);
inline constexpr std::chrono::milliseconds kDefaultMaxAge = std::chrono::hours(12);

// Where the helper and its model lie, and its time limits; a zero or negative duration takes the
// client's own default.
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
  // One vector of kDimension floats per text, in the order of texts.
  virtual base::Result<std::vector<std::vector<float>>> Embed(
      const base::Context& ctx, Mode mode, const std::vector<std::string>& texts) = 0;
  // Stops the helper program and refuses later requests; the stopped helper's exit result.
  virtual base::Error Close() = 0;
};

// Loads the tokenizer now (its error unchanged) and starts the helper on the first Embed; all
// three paths are required ("…: missing helper paths").
base::Result<std::unique_ptr<Client>> NewClient(const ClientOptions& options);

using ClientFactory = std::function<base::Result<std::unique_ptr<Client>>(const ClientOptions&)>;
// NewClient, under the name the start-up wiring takes as its factory.
inline base::Result<std::unique_ptr<Client>> New(const ClientOptions& options) {
  return NewClient(options);
}

}  // namespace platform::embedding
