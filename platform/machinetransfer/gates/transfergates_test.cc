/*
 * Runs the two gates against recorded requests and checks status, body and headers. The freeze
 * gate works on real marker files in a temporary folder, created through the same MarkerPath that
 * its readers use, while the quarantine gate needs no files at all.
 */
#include "platform/machinetransfer/gates/transfergates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/http/httptest.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace platform::machinetransfer::gates {
namespace {

namespace fs = std::filesystem;

class SourceFreezeOnlineHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "transfergates.XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so root_ may only be taken from it
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    attachments_ = (root_ / "attachments").string();
    fs::create_directories(attachments_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The marker lies beside the attachment folder and thus still under root_, where TearDown
  // removes it.
  std::string Marker(std::string_view suffix) {
    base::Result<std::string> path = machinetransfer::markers::MarkerPath(attachments_, suffix);
    EXPECT_TRUE(path);
    return path ? *path : std::string();
  }

  fs::path root_;
  std::string attachments_;
};

TEST_F(SourceFreezeOnlineHandlerTest, ChecksFreezeThenRetiredBeforeEveryRequest) {
  int served = 0;
  // One handler serves all the cases, built before a marker exists. A gate that read the markers
  // only once, at construction, would fail from the second case on.
  const base::http::Handler gated = SourceFreezeOnlineHandler(
      attachments_, [&](base::http::ResponseWriter& w, base::http::Request&) {
        ++served;
        (void)w.Write("served");
      });
  struct Case {
    std::string name;
    bool freeze_file, freeze_dir, retired_file, retired_dir;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"no markers", false, false, false, false, 200, "served"},
      {"frozen", true, false, false, false, 503, "TRANSFER_FROZEN\n"},
      {"freeze marker unreadable", false, true, false, false, 503, "TRANSFER_FROZEN\n"},
      {"retired", false, false, true, false, 503, "TRANSFER_RETIRED\n"},
      {"retired marker unreadable", false, false, false, true, 503, "TRANSFER_RETIRED\n"},
      {"frozen wins over retired", true, false, true, false, 503, "TRANSFER_FROZEN\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string freeze = Marker(machinetransfer::markers::kSourceFreezeSuffix);
    const std::string retired = Marker(machinetransfer::markers::kSourceRetiredSuffix);
    // The previous case may have left a file or a folder here; remove_all takes either and accepts
    // a missing path.
    fs::remove_all(freeze);
    fs::remove_all(retired);
    if (c.freeze_file) std::ofstream(freeze) << "frozen\n";
    // A folder under the marker's name makes the reader return an error, which stands in for a
    // marker that cannot be read.
    if (c.freeze_dir) fs::create_directory(freeze);
    if (c.retired_file) std::ofstream(retired) << "retired\n";
    if (c.retired_dir) fs::create_directory(retired);

    served = 0;
    base::http::TestRequest req = base::http::NewRequest("POST", "/api/v1/line-sync/run");
    base::http::ResponseRecorder rec;
    gated(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    // The status alone would not show whether the wrapped handler also ran, so its calls are
    // counted.
    EXPECT_EQ(served, c.status == 200 ? 1 : 0);
    if (c.status == 503) {
      EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(QuarantineOnlineHandler, AnswersEveryRequestWithPlainText) {
  const base::http::Handler quarantined = QuarantineOnlineHandler();
  for (std::string_view method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    base::http::TestRequest req = base::http::NewRequest(method, "/api/v1/execution-cases");
    base::http::ResponseRecorder rec;
    // Simulates a length set by an earlier handler; the answer must drop it, since its body is not
    // 999 bytes long.
    rec.header().Set("Content-Length", "999");
    quarantined(rec, req);
    EXPECT_EQ(rec.code(), 503);
    EXPECT_EQ(rec.body(), "TRANSFER_QUARANTINED\n");
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(rec.header().Has("Content-Length"));
  }
}

}  // namespace
}  // namespace platform::machinetransfer::gates
