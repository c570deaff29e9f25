// Anyone who may upload sends the diagnostics two XML files. Whatever the bytes, the tree reader
// either refuses them with its one error or gives a tree within its caps whose positions name
// every element; the analysis, with the bytes as the eTender file and as the dictionary, either
// refuses them the same way or gives a job within its limits whose report reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/pcces/diagnostics/diagnostics.h"
#include "platform/pcces/diagnostics/tree.h"

namespace {

namespace diag = platform::pcces::diagnostics;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Elements below n, checking that each position extends its parent's with its own name.
std::size_t Walk(const diag::XmlNode& n, int depth) {
  Check(depth <= 64);
  std::size_t count = 1;
  for (const diag::XmlNode& c : n.children) {
    Check(c.position.starts_with(n.position + "/" + c.local + "["));
    Check(c.position.ends_with("]"));
    count += Walk(c, depth + 1);
  }
  return count;
}

const std::string kEtender =
    "<ETenderSheet xmlns=\"http://pcstd.pcc.gov.tw/2003/eTender\" documentType=\"budget\">"
    "<DetailList><PayItem refItemCode=\"A\"><Description>a</Description><Unit>m</Unit></PayItem>"
    "</DetailList></ETenderSheet>";
const std::string kDictionary =
    "<NewDataSet><mrsbaseA><pccesCode>A</pccesCode><cName>a</cName><unitName>m</unitName>"
    "</mrsbaseA></NewDataSet>";

void CheckJob(const base::Result<diag::Job>& job) {
  if (!job) {
    Check(base::Is(job.error(), diag::ErrInvalid));
    return;
  }
  Check(!job->rows.empty() && job->rows.size() <= diag::kMaxRows && job->revision == 1);
  for (const diag::Row& r : job->rows) Check(r.candidates.size() <= diag::kMaxCandidates);
  auto back = diag::DecodeJob(diag::JobJson(*job));
  Check(back.has_value() && *back == *job);
  Check(diag::BuildCorrectionPlan(*job).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto tree = diag::ParseTree(bytes);
  if (!tree) {
    Check(base::Is(tree.error(), diag::ErrInvalid));
  } else {
    Check(tree->position == "/" + tree->local + "[1]");
    Check(Walk(*tree, 1) <= 150'000);
  }
  CheckJob(diag::Analyze(bytes, kDictionary, "v"));
  CheckJob(diag::Analyze(kEtender, bytes, "v"));
  return 0;
}
