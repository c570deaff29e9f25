// Store keeps members in PostgreSQL: local_users (shared with the whole system), member_invites
// (owned here) and, read only, the company_binding row. It keeps nothing in memory.
//
// Administrator-changing operations serialise on row locks taken in one order: the system
// administrator's row, every active ADMIN row by id, the binding row (share), the target row.
// Because each locks the whole set of active administrators before counting them, two
// administrators can never demote or delete each other at once and leave the company without
// one. Invite writes rely on the unique e-mail and one upsert; reads take no locks.
// Safe for concurrent use.
#pragma once

#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "platform/members/members.h"

namespace platform::members {

class Store : public Repository, public CurrentUserReader {
 public:
  // Every timestamp written is clock's reading (UTC).
  Store(base::pg::Pool pool, base::Clock clock);

  // The company's users but SYSTEM identities and the system administrator, of the bound
  // organisation when there is a binding, by created_at and id.
  base::Result<std::vector<LocalUser>> ListLocalUsers(const base::Context& ctx,
                                                      const base::uuid::Uuid& actor) override;
  // One transaction. ErrLocalUserInput before any database work for a role other than ADMIN or
  // MEMBER (after trimming) or a nil id; ErrForbidden; ErrLocalUser for a target outside the
  // listed users; ErrLastActiveAdmin when it would take the company's last active administrator
  // away, the actor's own access included.
  base::Result<LocalUser> UpdateLocalUserAccess(const base::Context& ctx,
                                                const base::uuid::Uuid& actor,
                                                const base::uuid::Uuid& target,
                                                const LocalUserAccessInput& input) override;
  // One transaction. ErrCannotDeleteSelf before the permission test; ErrForbidden;
  // ErrCannotDeleteSystemAdmin; ErrLocalUser; ErrLastActiveAdmin; ErrMemberHasRecords when
  // business records still reference the user.
  base::Error DeleteLocalUser(const base::Context& ctx, const base::uuid::Uuid& actor,
                              const base::uuid::Uuid& target) override;
  // ErrLocalUserInput (before the permission test) for a role other than ADMIN or MEMBER or an
  // e-mail that is no single RFC 5322 address; the stored e-mail is the trimmed, lower-cased
  // text. Re-inviting an address keeps its id and renews role, activity, creator and time.
  base::Result<MemberInvite> CreateOrUpdateMemberInvite(const base::Context& ctx,
                                                        const base::uuid::Uuid& actor,
                                                        std::string_view email,
                                                        std::string_view role) override;
  // Newest first.
  base::Result<std::vector<MemberInvite>> ListMemberInvites(const base::Context& ctx,
                                                            const base::uuid::Uuid& actor) override;
  // ErrLocalUser when there is no such invite.
  base::Error DeleteMemberInvite(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& invite) override;

  // The active user with the binding's stage; ErrUnauthenticated when there is none.
  base::Result<CurrentUser> CurrentUserOf(const base::Context& ctx,
                                          const base::uuid::Uuid& user_id) override;
  // Trims the three fields and checks them: a display name of 1 to 200 characters, a phone of
  // at most 100, an e-mail of at most 254 bytes that is empty or exactly one bare address;
  // ErrInvalidInput otherwise, ErrUnauthenticated when the user is not active.
  base::Result<CurrentUser> UpdateCurrentUser(const base::Context& ctx,
                                              const base::uuid::Uuid& user_id,
                                              const ProfileInput& input);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

}  // namespace platform::members
