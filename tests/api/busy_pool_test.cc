// varnestra-api as a child process while its connection pool is in demand: import confirmations
// at once beside health probes and signed-in clients, and a pool held up by a lock the test
// keeps, with SIGTERM at the end of each.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/pg/pool.h"
#include "base/proc/child.h"
#include "base/timeutil/clock.h"
#include "internal/publicworks/workbook/imports.h"
#include "internal/publicworks/workbook/preview.h"
#include "tests/database/test_database.h"
#include "tests/process/process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const base::Context kCtx = base::Context::Background();

// Twelve: more than the server's ten pooled connections.
constexpr int kConfirmations = 12;
// What GET /health must answer within, whatever the handlers wait on. It does no database work;
// two seconds leave a sanitizer build on two busy cores a wide margin.
constexpr auto kHealthBound = seconds(2);
// The deadline of the readiness check's database work.
constexpr auto kReadinessDeadline = seconds(2);
// The server's own stop (a 15-second deadline, 5 seconds' grace for what it cancels then) and a
// margin for a sanitizer build's exit.
constexpr auto kStopBound = seconds(30);

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

base::Result<base::http::ClientResponse> Send(int port, const std::string& method,
                                              const std::string& path, base::http::Header header,
                                              std::string body = {},
                                              milliseconds timeout = seconds(120)) {
  if (!body.empty()) header.Set("Content-Type", "application/json");
  base::http::ClientOptions options;
  options.timeout = timeout;
  base::http::Client client(options);
  return client.Do(kCtx, {.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(port) + path,
                          .header = std::move(header),
                          .body = std::move(body)});
}

// The server child, its stderr drained by a thread of its own so that a talkative server never
// blocks on a full pipe, and its exit awaited there.
class ApiServer {
 public:
  ApiServer(const std::string& db_url, int port) : root_(MakeRoot()), port_(port) {
    std::vector<std::string> env = {
        "DATABASE_URL=" + db_url,
        "VARNESTRA_PROGRAM_DATA_DIR=" + root_,
        "VARNESTRA_ATTACHMENT_DIR=" + root_ + "/data/attachments",
        "VARNESTRA_HTTP_ADDR=127.0.0.1:" + std::to_string(port),
    };
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    auto child = base::proc::Spawn({.path = vtest::ProgramPath("varnestra-api"), .env = env});
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return;
    }
    pid_ = child->pid();
    child_ = std::make_unique<base::proc::Child>(std::move(*child));
    auto [ctx, cancel] = base::WithCancel(kCtx);
    stop_waiting_ = cancel;
    exited_ = std::async(std::launch::async, [this, ctx = ctx] {
      auto status = child_->Wait(ctx);
      return std::pair(status, child_->TakeStderr());
    });
  }
  ~ApiServer() {
    if (child_ && exited_.valid()) {
      ::kill(pid_, SIGKILL);
      exited_.wait();
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  bool WaitListening() {
    const auto deadline = Clock::now() + seconds(30);
    while (Clock::now() < deadline && child_) {
      if (exited_.wait_for(milliseconds(20)) == std::future_status::ready) return false;
      auto r = Send(port_, "GET", "/health/live", {}, {}, seconds(1));
      if (r && r->status == 204) return true;
    }
    return false;
  }

  // SIGTERM, then how long the server took to end, its exit status and its whole stderr; the
  // wait gives up after twice the bound.
  struct Stopped {
    Clock::duration took{};
    std::optional<base::proc::ExitStatus> status;
    std::string stderr_data;
  };
  Stopped Stop() {
    Stopped out;
    if (!child_) return out;
    const auto sent = Clock::now();
    ::kill(pid_, SIGTERM);
    if (exited_.wait_for(2 * kStopBound) != std::future_status::ready) {
      stop_waiting_();
      ::kill(pid_, SIGKILL);
    }
    auto [status, err] = exited_.get();
    out.took = Clock::now() - sent;
    if (status) out.status = *status;
    out.stderr_data = std::move(err);
    return out;
  }

 private:
  static std::string MakeRoot() {
    char tmpl[] = "/tmp/varnestra-busy-pool.XXXXXX";
    return ::mkdtemp(tmpl);
  }

  std::string root_;
  int port_;
  pid_t pid_ = 0;
  std::unique_ptr<base::proc::Child> child_;
  base::CancelFunc stop_waiting_;
  std::future<std::pair<base::Result<base::proc::ExitStatus>, std::string>> exited_;
};

// The local administrator, set up and past the terms: the header every request of theirs sends.
std::optional<base::http::Header> SetUpAdmin(int port) {
  auto setup = Send(port, "POST", "/api/auth/local-admin/setup", {},
                    R"({"password":"correct horse battery staple"})");
  if (!setup || setup->status != 201) {
    ADD_FAILURE() << "setup: " << (setup ? setup->body : setup.error().Message());
    return std::nullopt;
  }
  std::string cookie, csrf;
  for (std::string_view set : setup->header.Values("Set-Cookie")) {
    std::string_view pair = set.substr(0, set.find(';'));
    if (!cookie.empty()) cookie += "; ";
    cookie += std::string(pair);
    if (pair.starts_with("varnestra_local_csrf=")) {
      csrf = std::string(pair.substr(pair.find('=') + 1));
    }
  }
  base::http::Header h;
  h.Set("Cookie", cookie);
  h.Set("X-CSRF-Token", csrf);
  auto terms =
      Send(port, "POST", "/api/auth/local-admin/terms-acceptance", h, R"({"accepted":true})");
  if (!terms || terms->status != 204) {
    ADD_FAILURE() << "terms: " << (terms ? terms->body : terms.error().Message());
    return std::nullopt;
  }
  return h;
}

// A PCCES-enabled installation with an enterprise customer and contact, and kConfirmations
// imports of a three-row budget (a group and two lines) waiting for their confirmation.
struct Imports {
  std::vector<base::uuid::Uuid> ids;
  base::uuid::Uuid customer, contact;
  // The confirmation request of the i-th import: each into a new project of its own name.
  std::string Body(std::size_t i) const {
    return R"({"enterpriseCustomerId":")" + customer.ToString() +
           R"(","project":{"mode":"NEW","name":"道路改善 )" + std::to_string(i) +
           R"(","responsibleContactId":")" + contact.ToString() +
           R"("},"mapping":{"selections":[{"sourceRow":10,"nodeType":"GROUP","depth":0},)"
           R"({"sourceRow":11,"nodeType":"LINE","depth":1},{"sourceRow":12,"nodeType":"LINE",)"
           R"("depth":1}],"itemNumbering":{"mode":"GENERATED","levels":[{"style":)"
           R"("CHINESE_FINANCIAL","separator":"."},{"style":"ARABIC","separator":"."}]},)"
           R"("pricePresentationBasis":"TAX_EXCLUSIVE"}})";
  }
};

std::optional<Imports> PrepareImports(int port, const base::http::Header& admin,
                                      base::pg::Pool& pool) {
  auto enabled = Send(port, "PUT", "/api/v1/pcces-settings", admin, R"({"enabled":true})");
  if (!enabled || enabled->status != 200) {
    ADD_FAILURE() << "enable: " << (enabled ? enabled->body : enabled.error().Message());
    return std::nullopt;
  }
  auto owner_row = pool.QueryRow(kCtx, "SELECT id::text FROM local_users LIMIT 1");
  if (!owner_row) {
    ADD_FAILURE() << owner_row.error().Message();
    return std::nullopt;
  }
  const base::uuid::Uuid owner = base::uuid::Parse(owner_row->Get<std::string>(0).value()).value();
  const base::uuid::Uuid customer = base::uuid::NewV4();
  const base::uuid::Uuid contact = base::uuid::NewV4();
  if (auto done = pool.Exec(kCtx,
                            "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, "
                            "created_by, updated_at, updated_by) VALUES ($1, '24681357', "
                            "'花蓮縣政府', now(), $2, now(), $2)",
                            customer, owner);
      !done) {
    ADD_FAILURE() << done.error().Message();
    return std::nullopt;
  }
  if (auto done = pool.Exec(kCtx,
                            "INSERT INTO enterprise_contacts (id, enterprise_customer_id, name, "
                            "is_active, created_at, created_by, updated_at, updated_by) VALUES "
                            "($1, $2, '林先生', true, now(), $3, now(), $3)",
                            contact, customer, owner);
      !done) {
    ADD_FAILURE() << done.error().Message();
    return std::nullopt;
  }

  namespace wb = publicworks::workbook;
  wb::Preview preview;
  preview.filename = "budget.xml";
  preview.sha256 = std::string(64, 'a');
  preview.contract_id = std::string(wb::kContractETenderBudgetXML);
  preview.sheets.emplace();
  preview.issues.emplace();
  preview.summary_fields.emplace();
  const auto row = [](std::int64_t r, std::string item, std::string name, std::string unit,
                      std::string quantity, std::string price) {
    wb::DetailRowPreview d;
    d.source_row = r;
    d.item_number = {"A", std::move(item)};
    d.description = {"B", std::move(name)};
    d.unit = {"C", std::move(unit)};
    d.quantity = {"D", std::move(quantity)};
    d.unit_price = {"E", std::move(price)};
    d.code_remark = {"G", ""};
    return d;
  };
  preview.detail_rows = std::vector<wb::DetailRowPreview>{row(10, "壹", "道路工程", "", "", ""),
                                                          row(11, "1", "挖方", "M3", "10", "105"),
                                                          row(12, "2", "填方", "M3", "2", "80")};
  preview.analysis_rows.emplace();
  preview.analysis_blocks.emplace();
  preview.resource_rows.emplace();
  wb::Store store(pool, nullptr, base::timeutil::SystemClock());
  Imports out;
  for (int i = 0; i < kConfirmations; ++i) {
    auto id = store.Create(kCtx, owner, "<x/>", preview);
    if (!id) {
      ADD_FAILURE() << "import: " << id.error().Message();
      return std::nullopt;
    }
    out.ids.push_back(*id);
  }
  out.customer = customer;
  out.contact = contact;
  return out;
}

// What the clients beside the confirmations met: every answer's status by route, and each
// failure to get one.
class Observed {
 public:
  void Answer(const std::string& what, int status) {
    std::lock_guard lock(mu_);
    ++statuses_[what + " " + std::to_string(status)];
  }
  void Failure(const std::string& what, const std::string& why) {
    std::lock_guard lock(mu_);
    failures_.push_back(what + ": " + why);
  }
  std::map<std::string, int> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> statuses_;
  std::vector<std::string> failures_;
};

// GET /health within kHealthBound, over and over until stop, from two clients; GET /health/ready,
// whose database check has a deadline of its own; and a signed-in client reading the quote list
// beside them (its session check needs the pool).
class Bystanders {
 public:
  Bystanders(int port, base::http::Header admin, Observed& seen) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this, port, &seen] {
        while (!stop_.load()) {
          auto r = Send(port, "GET", "/health", {}, {}, kHealthBound);
          if (!r) {
            seen.Failure("GET /health", r.error().Message());
          } else {
            seen.Answer("GET /health", r->status);
          }
          std::this_thread::sleep_for(milliseconds(20));  // a prober's pace, not a flood
        }
      });
    }
    threads_.emplace_back([this, port, &seen] {
      while (!stop_.load()) {
        auto r = Send(port, "GET", "/health/ready", {}, {}, kReadinessDeadline + kHealthBound);
        if (!r) {
          seen.Failure("GET /health/ready", r.error().Message());
        } else {
          seen.Answer("GET /health/ready", r->status);
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    threads_.emplace_back([this, port, admin = std::move(admin), &seen] {
      while (!stop_.load()) {
        auto r = Send(port, "GET", "/api/v1/quote-cases", admin, {}, seconds(60));
        if (!r) {
          seen.Failure("GET /api/v1/quote-cases", r.error().Message());
        } else {
          seen.Answer("GET /api/v1/quote-cases", r->status);
        }
      }
    });
  }
  ~Bystanders() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

using Answers = std::vector<std::future<base::Result<base::http::ClientResponse>>>;

Answers ConfirmAll(int port, const base::http::Header& admin, const Imports& imports) {
  Answers out;
  for (std::size_t i = 0; i < imports.ids.size(); ++i) {
    out.push_back(std::async(std::launch::async, [port, admin, &imports, i] {
      base::http::Header h = admin;
      h.Set("Idempotency-Key", "confirm-" + std::to_string(i));
      return Send(port, "POST",
                  "/api/v1/pcces-workbook-imports/" + imports.ids[i].ToString() + "/confirm", h,
                  imports.Body(i));
    }));
  }
  return out;
}

int Answered(Answers& answers) {
  int n = 0;
  for (auto& a : answers) {
    if (!a.valid() || a.wait_for(milliseconds(0)) == std::future_status::ready) ++n;
  }
  return n;
}

// Waits, from beside the lock the caller holds on every import row, until each confirmation
// waits on it or has answered, at least ten waiting unless more answered: then the pool is full
// of transactions that wait on the lock.
void AwaitPoolHeldOnTheLock(base::pg::Pool& pool, Answers& confirmations) {
  const base::pg::AllowSeveralLeases watcher;
  for (;;) {
    auto waiting = pool.QueryRow(
        kCtx,
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock'");
    ASSERT_TRUE(waiting) << waiting.error().Message();
    const std::int64_t n = waiting->Get<std::int64_t>(0).value_or(0);
    const int answered = Answered(confirmations);
    if (n >= std::min(10, kConfirmations - answered) && n + answered >= kConfirmations) return;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// The test's own session locks every import row until the ten confirmations that fill the pool
// wait on it, each with its connection in its transaction, and then lets them go together: every
// one meets the draft create while the pool is full. None of them may need a second connection,
// so each answers 201 at once; only those that found no connection while the lock held the pool
// may answer 503, and the client tries them again.
TEST(BusyPoolTest, ConcurrentConfirmationsAllAnswerBesideHealthAndSigtermStops) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  const int port = FreePort();
  ApiServer server(db->url(), port);
  ASSERT_TRUE(server.WaitListening()) << server.Stop().stderr_data;
  std::optional<base::http::Header> admin = SetUpAdmin(port);
  ASSERT_TRUE(admin);
  std::optional<Imports> imports = PrepareImports(port, *admin, db->pool());
  ASSERT_TRUE(imports);

  base::Result<base::pg::Tx> gate = db->pool().Begin(kCtx);
  ASSERT_TRUE(gate) << gate.error().Message();
  ASSERT_TRUE(gate->Exec(kCtx, "SELECT 1 FROM public_works_workbook_imports FOR UPDATE"));
  Observed seen;
  std::optional<Bystanders> bystanders(std::in_place, port, *admin, seen);
  Answers confirmations = ConfirmAll(port, *admin, *imports);
  AwaitPoolHeldOnTheLock(db->pool(), confirmations);
  const int answered_before = Answered(confirmations);
  ASSERT_FALSE(gate->Rollback(kCtx));

  int busy_at_first = 0;
  for (std::size_t i = 0; i < confirmations.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = confirmations[i].get();
    ASSERT_TRUE(r) << r.error().Message();
    if (r->status == 503) {
      ++busy_at_first;
      EXPECT_EQ(r->body, "{\"error\":{\"code\":\"SERVICE_UNAVAILABLE\"}}\n");
    }
    for (int retry = 0; r && r->status == 503 && retry < 5; ++retry) {
      base::http::Header h = *admin;
      h.Set("Idempotency-Key", "confirm-" + std::to_string(i));
      r = Send(port, "POST",
               "/api/v1/pcces-workbook-imports/" + imports->ids[i].ToString() + "/confirm", h,
               imports->Body(i));
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 201) << r->body;
  }
  bystanders.reset();
  EXPECT_LE(busy_at_first, std::max(answered_before, kConfirmations - 10));
  EXPECT_EQ(seen.failures(), std::vector<std::string>{});
  for (const auto& [answer, count] : seen.statuses()) {
    EXPECT_TRUE(answer == "GET /health 204" || answer == "GET /health/ready 204" ||
                answer == "GET /health/ready 503" || answer == "GET /api/v1/quote-cases 200" ||
                answer == "GET /api/v1/quote-cases 503")
        << answer << " ×" << count;
  }
  auto confirmed = db->pool().QueryRow(
      kCtx,
      // The first setup's demonstration brings a confirmed import of its own.
      "SELECT count(*) FROM public_works_workbook_imports WHERE status = 'CONFIRMED' AND "
      "id::text NOT LIKE '00000000-0000-4024-8000-%'");
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_EQ(confirmed->Get<std::int64_t>(0).value_or(-1), kConfirmations);

  ApiServer::Stopped stopped = server.Stop();
  ASSERT_TRUE(stopped.status) << stopped.stderr_data;
  EXPECT_EQ(stopped.status->exit_code, 0) << stopped.stderr_data;
  EXPECT_LT(stopped.took, kStopBound) << stopped.stderr_data;
}

// The same lock, never let go: the ten hold every pooled connection to the end. Whoever needs a
// connection then gets 503 SERVICE_UNAVAILABLE once the pool's wait is over, /health keeps
// answering, and SIGTERM ends the server, whose stop cancels the ten.
TEST(BusyPoolTest, AHeldUpPoolAnswers503AndSigtermStillStops) {
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  const int port = FreePort();
  ApiServer server(db->url(), port);
  ASSERT_TRUE(server.WaitListening()) << server.Stop().stderr_data;
  std::optional<base::http::Header> admin = SetUpAdmin(port);
  ASSERT_TRUE(admin);
  std::optional<Imports> imports = PrepareImports(port, *admin, db->pool());
  ASSERT_TRUE(imports);

  base::Result<base::pg::Tx> hold = db->pool().Begin(kCtx);
  ASSERT_TRUE(hold) << hold.error().Message();
  ASSERT_TRUE(hold->Exec(kCtx, "SELECT 1 FROM public_works_workbook_imports FOR UPDATE"));
  Observed seen;
  std::optional<Bystanders> bystanders(std::in_place, port, *admin, seen);
  Answers confirmations = ConfirmAll(port, *admin, *imports);
  AwaitPoolHeldOnTheLock(db->pool(), confirmations);
  int busy = 0;
  for (auto& c : confirmations) {
    if (c.wait_for(milliseconds(0)) != std::future_status::ready) continue;
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(r->body, "{\"error\":{\"code\":\"SERVICE_UNAVAILABLE\"}}\n");
    ++busy;
  }
  EXPECT_GE(busy, kConfirmations - 10);
  // The signed-in reads beside them find no connection either, nor the readiness check, whose
  // wait ends at its deadline.
  while (!seen.statuses().contains("GET /api/v1/quote-cases 503") ||
         !seen.statuses().contains("GET /health/ready 503")) {
    ASSERT_EQ(seen.failures(), std::vector<std::string>{});
    std::this_thread::sleep_for(milliseconds(20));
  }
  bystanders.reset();
  EXPECT_EQ(seen.failures(), std::vector<std::string>{});
  for (const auto& [answer, count] : seen.statuses()) {
    EXPECT_EQ(answer.find(" 500"), std::string::npos) << answer << " ×" << count;
  }

  ApiServer::Stopped stopped = server.Stop();
  ASSERT_FALSE(hold->Rollback(kCtx));
  ASSERT_TRUE(stopped.status) << stopped.stderr_data;
  EXPECT_EQ(stopped.status->exit_code, 0) << stopped.stderr_data;
  EXPECT_LT(stopped.took, kStopBound) << stopped.stderr_data;
  // Cut off by the stop, none of the ten went through.
  for (auto& c : confirmations) {
    if (!c.valid()) continue;
    auto r = c.get();
    if (r) {
      EXPECT_NE(r->status, 201) << r->body;
    }
  }
  auto confirmed = db->pool().QueryRow(
      kCtx,
      // The first setup's demonstration brings a confirmed import of its own.
      "SELECT count(*) FROM public_works_workbook_imports WHERE status = 'CONFIRMED' AND "
      "id::text NOT LIKE '00000000-0000-4024-8000-%'");
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_EQ(confirmed->Get<std::int64_t>(0).value_or(-1), 0);
}

}  // namespace
