#include "internal/executionbilling/executionbilling.h"

#include <array>
#include <charconv>
#include <utility>

#include "platform/standin/standin.h"

namespace executionbilling {
namespace {

// Dotted-quad IPv4 without leading zeros (which some parsers read as octal).
bool ParseIPv4(std::string_view text, std::array<int, 4>& out) {
  for (int i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
    out[i] = v;
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

bool PrivateIPv4WithPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::array<int, 4> ip{};
  if (!ParseIPv4(address.substr(0, colon), ip)) return false;
  const std::string_view port_text = address.substr(colon + 1);
  int port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() ||
      port < 1 || port > 65535) {
    return false;
  }
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
         (ip[0] == 192 && ip[1] == 168);
}

}  // namespace

base::Error Handler::StartLAN(const base::Context&, std::string_view address,
                              std::string_view state_dir, std::string_view attachment_dir,
                              std::string_view) {
  if (address.empty()) return {};
  if (!PrivateIPv4WithPort(address) || state_dir.empty() || attachment_dir.empty()) {
    return kFieldLinkAddress;
  }
  return platform::standin::kNotImplemented;
}

void Handler::RestoreProductListener(const base::Context& ctx, std::string_view attachment_dir) {
  listener_->RestoreProductListener(ctx, attachment_dir);
}

}  // namespace executionbilling
