#include "platform/localtransfer/authority/authority.h"

#include <utility>

#include "base/strings/strings.h"

namespace platform::localtransfer::authority {
namespace {

// The authority is addressed by origin only: any path, query or credentials in the setting would
// be silently dropped or, worse, sent along, so such a setting is refused.
bool AcceptableBaseURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() ||
      !base::strings::EqualFoldAscii(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const std::string_view rest = url.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  const size_t colon = authority.rfind(':');
  const bool bracketed = authority.front() == '[';
  const std::string_view host =
      (colon != std::string_view::npos && (!bracketed || authority[colon - 1] == ']'))
          ? authority.substr(0, colon)
          : authority;
  if (host.empty() || host == "[]") return false;
  return tail.empty() || tail == "/";
}

}  // namespace

base::Result<std::shared_ptr<Client>> New(std::string_view base_url, CredentialFunc credential,
                                          std::optional<HTTPOptions> http) {
  if (!AcceptableBaseURL(base_url) || !credential) return base::Fail(ErrUnavailable);
  std::shared_ptr<Client> client(new Client());
  client->base_url_ = std::string(base_url);
  client->credential_ = std::move(credential);
  if (http && http->timeout >= std::chrono::nanoseconds(1) && http->timeout <= kMaxTimeout) {
    client->timeout_ = http->timeout;
  }
  return client;
}

}  // namespace platform::localtransfer::authority
