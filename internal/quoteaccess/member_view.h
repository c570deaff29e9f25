// memberView: the quote-access current user seen as the members' CurrentUserReader, which the
// loopback maintenance gate and the public company access gate read. The quote-visibility
// extras are dropped. Safe for concurrent use when its reader is.
#pragma once

#include <memory>

#include "internal/quoteaccess/quoteaccess.h"
#include "platform/members/members.h"

namespace quoteaccess {

class memberView final : public platform::members::CurrentUserReader {
 public:
  explicit memberView(std::shared_ptr<quoteaccess::CurrentUserReader> users)
      : users_(std::move(users)) {}

  // The inner reader's error unchanged (ErrUnauthenticated is the members' own).
  base::Result<platform::members::CurrentUser> CurrentUserOf(
      const base::Context& ctx, const base::uuid::Uuid& user_id) override;

 private:
  std::shared_ptr<quoteaccess::CurrentUserReader> users_;
};

}  // namespace quoteaccess
