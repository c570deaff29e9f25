/*
 * Keeps the single local administrator in PostgreSQL: works out what state the installation is in,
 * creates or binds the administrator, checks passwords and sessions, and records acceptance of the
 * terms. InspectState derives the state from the tables; Status reports it, Setup and Authenticate
 * act on it. The session version links the parts: Setup sets it to 1, ChangePassword raises it,
 * and CheckAccount refuses a session that carries another number. The writing methods lock tables
 * before they check anything, so what they checked still holds when they commit. FailureLimiter
 * stands apart and counts recent failures in memory.
 */
#include "platform/localadmin/store.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/pg/identifier.h"
#include "platform/localadmin/password.h"

namespace platform::localadmin {
namespace {

// Setup and BindExisting write this subject, and InspectState and CheckAccount insist on it.
// Changing it would turn existing installations into ErrInconsistentState.
constexpr std::string_view kAdminSubject = "local:admin";
constexpr std::string_view kAdminRole = "ADMIN";
constexpr auto kFailureWindow = std::chrono::seconds(300);
constexpr std::size_t kFailureLimit = 5;

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // Ends the process without running destructors or exit handlers; nothing is unwound, hence the
  // explicit flush above.
  std::_Exit(2);
}

base::pg::Param At(base::Time t) { return base::pg::Param::Timestamptz(t.UnixMicros()); }

// What the state decision sees.
struct Snapshot {
  std::string_view state;
  Principal principal;  // nil user id when no administrator exists
  // Empty when no administrator exists and also when one was bound but has no password yet; the
  // principal's user id tells the two apart.
  std::optional<std::string> password_hash;
};

// Reads one column into out, which keeps its old value when the column does not read as T.
template <typename T>
base::Error Column(const base::pg::Row& row, std::size_t index, T& out) {
  auto value = row.Get<T>(index);
  if (!value) return value.error();
  out = std::move(*value);
  return {};
}

// Reads the row's columns, in order, into out; the first column that does not read stops it.
template <typename... T>
base::Error ScanRow(const base::pg::Row& row, T&... out) {
  std::size_t index = 0;
  // The fold runs from left to right, so the arguments take columns 0, 1, 2 and so on. After the
  // first error the conditional stops calling Column, and that error is carried to the end.
  // Arguments must therefore stand in the order of the SELECT list.
  base::Error err;
  ((err = err ? err : Column(row, index++, out)), ...);
  return err;
}

// Q is the pool for a plain look or a transaction for a decision to act on. Setup passes a
// transaction that already holds the table locks, so the state found cannot change before it
// commits. business_tables must already be quoted, as they go straight into the SQL.
template <typename Q>
base::Result<Snapshot> InspectState(const base::Context& ctx, Q& q,
                                    const std::vector<std::string>& business_tables) {
  // Two tables give "EXISTS (SELECT 1 FROM a) OR EXISTS (SELECT 1 FROM b)": one row in either is
  // enough to count as in use.
  std::string business;
  for (const std::string& table : business_tables) {
    if (!business.empty()) business += " OR ";
    business += "EXISTS (SELECT 1 FROM " + table + ")";
  }
  // Without business tables the parentheses in the query would be empty, which is not valid SQL.
  if (business.empty()) business = "false";
  // Service identities and demo markers are inactive SYSTEM rows: they are not people.
  auto counts =
      q.QueryRow(ctx,
                 "SELECT (SELECT count(*) FROM local_admin_credentials), "
                 "(SELECT count(*) FROM local_users WHERE is_system_administrator), "
                 "(SELECT count(*) FROM local_users WHERE local_role <> 'SYSTEM' OR is_active), (" +
                     business + ")");
  if (!counts) return base::Fail(counts.error());
  std::int64_t credentials = 0, administrators = 0, people = 0;
  bool in_use = false;
  if (base::Error err = ScanRow(*counts, credentials, administrators, people, in_use)) {
    return base::Fail(err);
  }
  Snapshot s;
  // No administrator at all. An untouched installation may be set up directly; one with people or
  // business rows must have an existing user bound first. The principal stays nil, which Setup
  // later reads as "create one".
  if (credentials == 0 && administrators == 0) {
    s.state = (people > 0 || in_use) ? kStateBindingRequired : kStateSetupRequired;
    return s;
  }
  // From here on there must be exactly one of each. A credential without an administrator, or two
  // administrators, is reported instead of picking one.
  if (credentials != 1 || administrators != 1) return base::Fail(ErrInconsistentState);

  auto row = q.QueryRow(
      ctx,
      "SELECT c.user_id::text, c.password_hash, c.session_version, u.is_active, "
      "u.is_system_administrator, u.local_role, u.external_subject "
      "FROM local_admin_credentials c JOIN local_users u ON u.id = c.user_id WHERE c.singleton");
  if (!row) {
    // The counts promised one credential, so an empty join means that its user is gone or the row
    // is not the singleton: damage, not an ordinary absence.
    return base::Fail(base::Is(row.error(), base::pg::kNoRows) ? ErrInconsistentState
                                                               : row.error());
  }
  std::string user_id, role, subject;
  std::optional<std::string> hash;
  std::int64_t version = 0;
  bool active = false, administrator = false;
  if (base::Error err =
          ScanRow(*row, user_id, hash, version, active, administrator, role, subject)) {
    return base::Fail(err);
  }
  auto id = base::uuid::Parse(user_id);
  // The credential must belong to the very user marked as administrator, still active and with the
  // fixed role and subject.
  if (!id || !active || !administrator || role != kAdminRole || subject != kAdminSubject) {
    return base::Fail(ErrInconsistentState);
  }
  s.principal = {.user_id = *id, .session_version = version};
  s.password_hash = hash;
  // Hash and version go together: a password means version 1 or more, no password means version 0.
  // BindExisting leaves NULL and 0, which reads as setup required but with the user id filled in,
  // so Setup completes that row instead of inserting one. Mixed pairs such as NULL with version 2
  // are refused.
  if (hash) {
    if (version < 1 || !WellFormedPasswordHash(*hash)) return base::Fail(ErrInconsistentState);
    s.state = kStateLoginRequired;
  } else {
    if (version != 0) return base::Fail(ErrInconsistentState);
    s.state = kStateSetupRequired;
  }
  return s;
}

// The administrator's credential as a session sees it.
struct Account {
  std::string password_hash;
};

// The conditions every session check applies to the credential row of user_id: columns are
// is_active, local_role, is_system_administrator, password_hash, session_version,
// external_subject.
base::Result<Account> CheckAccount(const base::Result<base::pg::Row>& row,
                                   std::int64_t session_version) {
  if (!row) {
    // No row means that the session's user does not hold the credential, which is the caller's
    // problem; other database errors are passed on unchanged.
    return base::Fail(base::Is(row.error(), base::pg::kNoRows) ? ErrUnauthenticated : row.error());
  }
  bool active = false, administrator = false;
  std::string role, subject;
  std::optional<std::string> hash;
  std::int64_t version = 0;
  // Reads columns 0 to 5 only, so a query may append more after them, as ValidateSession does.
  if (base::Error err = ScanRow(*row, active, role, administrator, hash, version, subject)) {
    return base::Fail(err);
  }
  // Ordinary reasons for a session to end. After a password change moved the row from version 3 to
  // 4, a cookie with version 3 stops here. A NULL hash counts as well: a bound administrator
  // without a password has no sessions.
  if (!active || role != kAdminRole || !administrator || !hash || version != session_version) {
    return base::Fail(ErrUnauthenticated);
  }
  // Checked after the ordinary reasons, because this means that the stored data is wrong and
  // logging in again would not help.
  if (subject != kAdminSubject || !WellFormedPasswordHash(*hash)) {
    return base::Fail(ErrInconsistentState);
  }
  return Account{.password_hash = std::move(*hash)};
}

// The order is the one CheckAccount scans. Add columns after these, not between them.
constexpr std::string_view kAccountColumns =
    "SELECT u.is_active, u.local_role, u.is_system_administrator, c.password_hash, "
    "c.session_version, u.external_subject";
// $1 is the user id here, so a query built on this text numbers its further parameters from $2.
constexpr std::string_view kAccountFrom =
    " FROM local_admin_credentials c JOIN local_users u ON u.id = c.user_id "
    "WHERE c.singleton AND c.user_id = $1";

// The credential row locked for the rest of tx, checked as ValidateSession checks it.
base::Result<Account> LockAccount(const base::Context& ctx, base::pg::Tx& tx,
                                  std::int64_t session_version, const base::uuid::Uuid& user_id) {
  // FOR UPDATE without a table name locks both joined rows, so the user cannot be deactivated or
  // changed either until the transaction ends.
  return CheckAccount(
      tx.QueryRow(ctx, std::string(kAccountColumns) + std::string(kAccountFrom) + " FOR UPDATE",
                  user_id),
      session_version);
}

// This mode shuts out other writers and other holders of the same lock, while plain SELECTs go on.
// The locks last until the transaction ends, and tables are taken in list order. Names go into the
// statement as they are.
base::Error LockTables(const base::Context& ctx, base::pg::Tx& tx,
                       const std::vector<std::string>& quoted_tables) {
  for (const std::string& table : quoted_tables) {
    auto locked = tx.Exec(ctx, "LOCK TABLE " + table + " IN SHARE ROW EXCLUSIVE MODE");
    if (!locked) return locked.error();
  }
  return {};
}

// Credentials come first. Setup and BindExisting lock both in this order, and AcceptTerms and
// ChangePassword lock the first entry alone, so two of them cannot each hold what the other is
// waiting for.
const std::vector<std::string> kAccountTables = {"local_admin_credentials", "local_users"};

// [a-z_][a-z0-9_]*, optionally after one such schema name and a full stop.
bool ValidTableName(std::string_view name) {
  auto plain = [](std::string_view part) {
    // An empty part or a leading digit is refused, so ".items", "items." and "1items" all fail.
    if (part.empty() || std::isdigit(static_cast<unsigned char>(part[0]))) return false;
    for (char c : part) {
      if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
  };
  // Splits at the first full stop only. In "a.b.c" the second part is "b.c", whose full stop is
  // not an allowed character, so at most one schema name gets through.
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return plain(name);
  return plain(name.substr(0, dot)) && plain(name.substr(dot + 1));
}

}  // namespace

// Names are checked when the option is built, before any Store exists, so a bad name ends the
// process at once. The quoted forms are what InspectState and LockTables later put into their SQL.
Option WithBusinessTables(std::vector<std::string> names) {
  std::vector<std::string> quoted;
  for (const std::string& name : names) {
    // The names go into SQL text, so a wrong one is a programming error, not a runtime one.
    base::Result<std::string> q = base::pg::QuoteIdentifier(name, true);
    if (!ValidTableName(name) || !q) {
      Fatal("localadmin: invalid business table name " + name);
    }
    quoted.push_back(std::move(*q));
  }
  // Replaces the list instead of adding to it: if the option is given twice, the later one counts.
  return [quoted = std::move(quoted)](StoreOptions& o) { o.business_tables = quoted; };
}

// The hook is kept for Setup, which runs it inside its transaction when it creates the
// administrator.
Option WithInitialData(FirstRunHook hook) {
  return [hook = std::move(hook)](StoreOptions& o) { o.first_run = hook; };
}

Store::Store(base::pg::Pool pool, base::Clock clock, std::vector<Option> options)
    : pool_(std::move(pool)), clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {
  // Options run in the order given, each changing the same StoreOptions.
  for (const Option& option : options) option(options_);
}

// An empty hook is harmless here, because Setup tests it before calling.
Store::Store(base::pg::Pool pool, base::Clock clock, FirstRunHook first_run)
    : Store(std::move(pool), std::move(clock), {WithInitialData(std::move(first_run))}) {}

// Read only, with separate queries on the pool and no locks, so the answer describes a moment and
// may be outdated when the caller uses it. Setup therefore inspects again under its locks.
base::Result<AccessStatus> Store::Status(const base::Context& ctx) {
  auto snapshot = InspectState(ctx, pool_, options_.business_tables);
  if (!snapshot) return base::Fail(snapshot.error());
  AccessStatus status;
  status.state = snapshot->state;
  // The binding table comes with a later migration set; before it exists the stage is LOCAL.
  auto exists = pool_.QueryRow(ctx, "SELECT to_regclass('company_binding') IS NOT NULL");
  if (!exists) return base::Fail(exists.error());
  bool has_table = false;
  if (base::Error err = ScanRow(*exists, has_table)) return base::Fail(err);
  if (!has_table) return status;
  // Sub-selects always give one row, even from an empty table: the stage falls back to 'LOCAL' and
  // the hostname is NULL. A plain SELECT would find no row and turn this normal case into an
  // error.
  auto binding = pool_.QueryRow(
      ctx,
      "SELECT COALESCE((SELECT stage FROM company_binding WHERE singleton), 'LOCAL'), "
      "(SELECT hostname FROM company_binding WHERE singleton)");
  if (!binding) return base::Fail(binding.error());
  if (base::Error err = ScanRow(*binding, status.company_access_stage, status.hostname)) {
    return base::Fail(err);
  }
  return status;
}

base::Result<Principal> Store::Setup(const base::Context& ctx, std::string_view password) {
  // Hashing is slow and may wait for its turn, so it happens before the transaction and no table
  // is locked meanwhile. A password outside the policy is also refused before the database is
  // touched.
  base::Result<std::string> hash = HashPassword(password);
  if (!hash) return base::Fail(hash.error());
  const base::Time now = clock_();

  auto tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // Locked before inspecting. Of two setups at once the second waits here, then finds login
  // required and gets ErrAlreadyConfigured.
  if (base::Error err = LockTables(ctx, *tx, kAccountTables)) return base::Fail(err);
  // Keeps business rows from appearing between the check for an empty installation and the commit.
  if (base::Error err = LockTables(ctx, *tx, options_.business_tables)) return base::Fail(err);
  auto snapshot = InspectState(ctx, *tx, options_.business_tables);
  if (!snapshot) return base::Fail(snapshot.error());
  if (snapshot->state == kStateLoginRequired) return base::Fail(ErrAlreadyConfigured);
  if (snapshot->state == kStateBindingRequired) return base::Fail(ErrSetupNotAllowed);

  // Nil means that there is no administrator yet and both rows are inserted; otherwise
  // BindExisting made them and only the password is missing.
  base::uuid::Uuid user_id = snapshot->principal.user_id;
  const bool creates_administrator = user_id.IsNil();
  if (creates_administrator) {
    user_id = base::uuid::NewV4();
    auto user = tx->Exec(ctx,
                         "INSERT INTO local_users (id, external_subject, display_name, local_role, "
                         "is_active, is_system_administrator, created_at, updated_at) "
                         "VALUES ($1, $2, 'admin', $3, true, true, $4, $4)",
                         user_id, kAdminSubject, kAdminRole, At(now));
    if (!user) return base::Fail(user.error());
    auto credential = tx->Exec(ctx,
                               "INSERT INTO local_admin_credentials (singleton, user_id, "
                               "password_hash, session_version, created_at, updated_at) "
                               "VALUES (true, $1, $2, 1, $3, $3)",
                               user_id, *hash, At(now));
    if (!credential) return base::Fail(credential.error());
  } else {
    // The WHERE clause repeats the state that was inspected, so a password already present cannot
    // be overwritten. Any count other than one row means that the data did not match that state.
    auto updated = tx->Exec(ctx,
                            "UPDATE local_admin_credentials SET password_hash = $1, "
                            "session_version = 1, updated_at = $2 WHERE singleton AND user_id = $3 "
                            "AND password_hash IS NULL AND session_version = 0",
                            *hash, At(now), user_id);
    if (!updated) return base::Fail(updated.error());
    if (*updated != 1) return base::Fail(ErrInconsistentState);
  }
  // Records that the terms are due, with accepted_at left NULL. AcceptTerms fills it in later.
  auto terms = tx->Exec(ctx,
                        "INSERT INTO local_admin_terms_acceptances (user_id, document_version, "
                        "document_sha256, required_at) VALUES ($1, $2, $3, $4)",
                        user_id, kTermsVersion, kTermsSHA256, At(now));
  if (!terms) return base::Fail(terms.error());

  FirstRunFinisher finish;
  // Only a setup that creates the administrator meets an empty installation; one bound by
  // BindExisting belongs to an installation already in use, which the first-run data refuses.
  if (options_.first_run && creates_administrator) {
    // The hook writes through the same transaction, so its rows and the administrator are
    // committed together or not at all.
    auto finisher = options_.first_run(ctx, *tx);
    if (!finisher) return base::Fail(finisher.error());
    finish = std::move(*finisher);
  }
  // The result is kept instead of returned at once, because the finisher must hear of a failed
  // commit as well as a good one. When there is a finisher, its return value alone decides what
  // Setup reports, so it has to hand a commit error back.
  const base::Error committed = tx->Commit(ctx);
  if (finish) {
    if (base::Error err = finish(committed)) return base::Fail(base::Wrap(err, "first-run setup"));
  } else if (committed) {
    return base::Fail(committed);
  }
  return Principal{.user_id = user_id, .session_version = 1, .terms_acceptance_required = true};
}

base::Result<Principal> Store::Authenticate(const base::Context& ctx, std::string_view password) {
  auto snapshot = InspectState(ctx, pool_, options_.business_tables);
  if (!snapshot) return base::Fail(snapshot.error());
  if (snapshot->state == kStateSetupRequired) return base::Fail(ErrSetupRequired);
  // Without an administrator no password can be right, so the caller gets the same answer as for a
  // wrong one.
  if (snapshot->state == kStateBindingRequired) return base::Fail(ErrInvalidCredentials);
  // Login required implies a stored hash, so the empty fallback is not reached in that state. An
  // error means that the stored text is malformed, not that the password is wrong.
  base::Result<bool> match = VerifyPassword(password, snapshot->password_hash.value_or(""));
  if (!match) return base::Fail(ErrInconsistentState);
  if (!*match) return base::Fail(ErrInvalidCredentials);
  // Reads the account again with the version seen before the slow check. If the password was
  // changed in between, the versions differ and the login fails with ErrUnauthenticated. This call
  // also supplies the terms flag.
  return ValidateSession(ctx, snapshot->principal.session_version, snapshot->principal.user_id);
}

base::Result<Principal> Store::ValidateSession(const base::Context& ctx,
                                               std::int64_t session_version,
                                               const base::uuid::Uuid& user_id) {
  // Appends a seventh column to the shared six: true unless this user has accepted exactly this
  // version and digest of the terms. New terms therefore ask for acceptance again without any
  // change to old rows.
  auto row = pool_.QueryRow(ctx,
                            std::string(kAccountColumns) +
                                ", NOT EXISTS (SELECT 1 FROM local_admin_terms_acceptances t "
                                "WHERE t.user_id = c.user_id AND t.document_version = $2 AND "
                                "t.document_sha256 = $3 AND t.accepted_at IS NOT NULL)" +
                                std::string(kAccountFrom),
                            user_id, kTermsVersion, kTermsSHA256);
  base::Result<Account> account = CheckAccount(row, session_version);
  if (!account) return base::Fail(account.error());
  // Index 6 is the appended column. The row can be used here because CheckAccount has already
  // returned on a failed query.
  auto required = row->Get<bool>(6);
  if (!required) return base::Fail(required.error());
  return Principal{.user_id = user_id,
                   .session_version = session_version,
                   .terms_acceptance_required = *required};
}

// Looks at the acceptance rows alone and checks neither session nor user; an id without any row
// gives true.
base::Result<bool> Store::TermsAcceptanceRequired(const base::Context& ctx,
                                                  const base::uuid::Uuid& user_id) {
  auto row = pool_.QueryRow(ctx,
                            "SELECT NOT EXISTS (SELECT 1 FROM local_admin_terms_acceptances "
                            "WHERE user_id = $1 AND document_version = $2 AND "
                            "document_sha256 = $3 AND accepted_at IS NOT NULL)",
                            user_id, kTermsVersion, kTermsSHA256);
  if (!row) return base::Fail(row.error());
  return row->Get<bool>(0);
}

base::Error Store::AcceptTerms(const base::Context& ctx, std::int64_t session_version,
                               const base::uuid::Uuid& user_id) {
  auto tx = pool_.Begin(ctx);
  if (!tx) return tx.error();
  // Only the credentials table is locked, which is enough to hold back a password change while the
  // session is checked and the acceptance is written.
  if (base::Error err = LockTables(ctx, *tx, {kAccountTables[0]})) return err;
  if (auto account = LockAccount(ctx, *tx, session_version, user_id); !account) {
    return account.error();
  }
  // Three outcomes: no row yet inserts one that is required and accepted at the same time; the row
  // left by Setup gets its accepted_at; a row already accepted, or one with another digest, stays
  // as it is. Accepting twice therefore keeps the first time.
  auto accepted = tx->Exec(
      ctx,
      "INSERT INTO local_admin_terms_acceptances AS t (user_id, document_version, "
      "document_sha256, required_at, accepted_at) VALUES ($1, $2, $3, $4, $4) "
      "ON CONFLICT (user_id, document_version) DO UPDATE SET accepted_at = EXCLUDED.accepted_at "
      "WHERE t.document_sha256 = EXCLUDED.document_sha256 AND t.accepted_at IS NULL",
      user_id, kTermsVersion, kTermsSHA256, At(clock_()));
  if (!accepted) return accepted.error();
  // An untouched row may mean "already accepted" or "different document", and the statement's
  // result does not tell which. Reading back separates them: the first is a success.
  auto row = tx->QueryRow(ctx,
                          "SELECT EXISTS (SELECT 1 FROM local_admin_terms_acceptances "
                          "WHERE user_id = $1 AND document_version = $2 AND "
                          "document_sha256 = $3 AND accepted_at IS NOT NULL)",
                          user_id, kTermsVersion, kTermsSHA256);
  if (!row) return row.error();
  bool done = false;
  if (base::Error err = ScanRow(*row, done)) return err;
  // A row of this version with another digest: the database holds a different document.
  if (!done) return ErrInconsistentState;
  return tx->Commit(ctx);
}

base::Result<Principal> Store::ChangePassword(const base::Context& ctx,
                                              std::int64_t session_version,
                                              std::string_view current_password,
                                              std::string_view new_password,
                                              const base::uuid::Uuid& user_id) {
  auto tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // Taken before the version is compared. Of two changes made from the same session, the second
  // waits, then finds a newer version and is refused as unauthenticated, so neither overwrites the
  // other unseen.
  if (base::Error err = LockTables(ctx, *tx, {kAccountTables[0]})) return base::Fail(err);
  auto account = LockAccount(ctx, *tx, session_version, user_id);
  if (!account) return base::Fail(account.error());
  // The current password is asked for even with a valid session, and it is compared with the hash
  // read under the lock.
  base::Result<bool> match = VerifyPassword(current_password, account->password_hash);
  if (!match) return base::Fail(ErrInconsistentState);
  if (!*match) return base::Fail(ErrInvalidCredentials);
  base::Result<std::string> hash = HashPassword(new_password);
  if (!hash) return base::Fail(hash.error());
  // Going from 3 to 4 ends all sessions that carry 3, including the caller's own. The returned
  // principal has the new version, so the caller needs a new cookie made from it.
  const std::int64_t next_version = session_version + 1;
  auto updated = tx->Exec(ctx,
                          "UPDATE local_admin_credentials SET password_hash = $1, "
                          "session_version = $2, updated_at = $3 WHERE singleton AND user_id = $4",
                          *hash, next_version, At(clock_()), user_id);
  if (!updated) return base::Fail(updated.error());
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return Principal{
      .user_id = user_id, .session_version = next_version, .terms_acceptance_required = false};
}

// Turns an existing active ADMIN user into the administrator, without a password. Setup then sees
// the bound row and sets the password.
base::Error Store::BindExisting(const base::Context& ctx, const base::uuid::Uuid& user_id) {
  const base::Time now = clock_();
  auto tx = pool_.Begin(ctx);
  if (!tx) return tx.error();
  if (base::Error err = LockTables(ctx, *tx, kAccountTables)) return err;
  // Either half is enough to refuse, so a half-present administrator is not built upon.
  auto existing = tx->QueryRow(ctx,
                               "SELECT EXISTS (SELECT 1 FROM local_admin_credentials) OR "
                               "EXISTS (SELECT 1 FROM local_users WHERE is_system_administrator)");
  if (!existing) return existing.error();
  bool configured = false;
  if (base::Error err = ScanRow(*existing, configured)) return err;
  if (configured) return ErrAlreadyConfigured;

  auto user = tx->QueryRow(ctx,
                           "SELECT is_active, local_role FROM local_users WHERE id = $1 "
                           "FOR UPDATE",
                           user_id);
  if (!user) return base::Is(user.error(), base::pg::kNoRows) ? ErrUserNotFound : user.error();
  bool active = false;
  std::string role;
  if (base::Error err = ScanRow(*user, active, role)) return err;
  // Role and activity must already be right. Binding does not promote or reactivate anyone, and
  // InspectState would reject such an account afterwards.
  if (!active || role != kAdminRole) return ErrUserIneligible;

  // GREATEST keeps updated_at from moving backwards when the row carries a later time than this
  // clock.
  auto bound = tx->Exec(ctx,
                        "UPDATE local_users SET external_subject = $2, "
                        "is_system_administrator = true, updated_at = GREATEST(updated_at, $3) "
                        "WHERE id = $1",
                        user_id, kAdminSubject, At(now));
  if (!bound) return bound.error();
  // NULL with version 0 is the pair that InspectState reads as "setup required" for a known user,
  // and the one that Setup's UPDATE looks for.
  auto credential = tx->Exec(ctx,
                             "INSERT INTO local_admin_credentials (singleton, user_id, "
                             "password_hash, session_version, created_at, updated_at) "
                             "VALUES (true, $1, NULL, 0, $2, $2)",
                             user_id, At(now));
  if (!credential) return credential.error();
  return tx->Commit(ctx);
}

FailureLimiter::FailureLimiter(base::Clock clock)
    : clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

// Callers hold mu_. Times are appended as failures happen, so the oldest is in front and the loop
// can stop at the first one still inside the window.
void FailureLimiter::Expire(base::Time now) {
  // A failure exactly 300 seconds old is dropped: at second 1000 the cutoff is 700, so one from
  // 700 goes and one from 701 stays.
  const base::Time cutoff = now - kFailureWindow;
  while (!failures_.empty() && failures_.front() <= cutoff) failures_.pop_front();
}

// Asks without counting, so it can be called before a password is checked. It turns false by
// itself once old failures leave the window and fewer than five remain.
bool FailureLimiter::Limited() {
  std::lock_guard lock(mu_);
  Expire(clock_());
  return failures_.size() >= kFailureLimit;
}

// Returns true from the fifth failure within the window on. Later ones are still added, so
// repeated failures keep the limit in force for longer.
bool FailureLimiter::RecordFailure() {
  std::lock_guard lock(mu_);
  const base::Time now = clock_();
  Expire(now);
  failures_.push_back(now);
  return failures_.size() >= kFailureLimit;
}

// Forgets all failures at once, so the count starts again from zero.
void FailureLimiter::Reset() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

}  // namespace platform::localadmin
