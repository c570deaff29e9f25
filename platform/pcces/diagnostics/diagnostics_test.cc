/*
 * Runs the analysis of an eTender document against a dictionary from end to end, mostly on XML put
 * together as strings. Small builders produce the source and the dictionary, Analyze turns the
 * pair into a Job, ApplyDecisions gives the next revision of that job, and BuildCorrectionPlan
 * derives corrections from it. The later tests follow the same order, since a plan needs a decided
 * job and decisions need the revision and hashes of an analyzed one. Most tests are tables of
 * named cases whose name goes into the failure trace. Limits are pinned from both sides, with the
 * last accepted size and the first refused one.
 */
#include "platform/pcces/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/sha2.h"
#include "platform/pcces/diagnostics/tree.h"
#include "platform/pcces/pcces.h"
#include "platform/pcces/pcces_testing.h"

namespace platform::pcces::diagnostics {
namespace {

// The arguments go in as raw XML without escaping, so a case can pass broken or unusual markup on
// purpose. The XML declaration is exactly 38 bytes long, and the Refusals cases cut it off with
// substr(38); a change to the declaration has to change that number too.
std::string ETender(const std::string& body,
                    const std::string& root_attrs = R"(documentType="budget")") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ETenderSheet xmlns=\"" +
         std::string(kETenderNamespace) + "\" " + root_attrs + ">" + body + "</ETenderSheet>";
}

// Nothing is escaped here either, which is how a case gets the entity &nbsp; into a description.
// The code goes into refItemCode, the attribute a PayItem row takes its code from.
std::string Item(const std::string& code, const std::string& name, const std::string& unit) {
  return "<PayItem refItemCode=\"" + code + "\"><Description language=\"zh-TW\">" + name +
         "</Description><Unit>" + unit + "</Unit></PayItem>";
}

std::string Details(const std::string& items) { return "<DetailList>" + items + "</DetailList>"; }

// With has_unit false the unitName element is left out altogether, which is not the same input as
// an empty element.
struct Rec {
  std::string code, name, unit;
  bool has_unit = true;
};

std::string Record(const Rec& r) {
  return "<mrsbaseA><pccesCode>" + r.code + "</pccesCode><cName>" + r.name + "</cName>" +
         (r.has_unit ? "<unitName>" + r.unit + "</unitName>" : "") + "</mrsbaseA>";
}

// Order matters: the record at index i is the one that candidates call "dictionary-" plus i + 1.
std::string Dict(const std::vector<Rec>& recs) {
  std::string out = "<NewDataSet>";
  for (const Rec& r : recs) out += Record(r);
  return out + "</NewDataSet>";
}

// Repeats the piece n times. With a three-byte character such as 版, 200 repeats make 600 bytes but
// 200 characters, which is how the cases show that a limit counts characters.
std::string Many(const std::string& piece, int n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Each candidate ends with a space, the last one too, so the expected strings need that trailing
// space. Order is kept, which makes the comparison cover the ranking as well.
std::string Matches(const Row& row) {
  std::string out;
  for (const Candidate& c : row.candidates) out += c.id + ":" + c.match + " ";
  return out;
}

// Each case holds exactly one item, so the single row shows the effect of one difference between
// source and dictionary. Reasons are compared as an ordered list: the outcome of the dictionary
// search comes first, then what is wrong with the row itself.
TEST(Analyze, RowStatusReasonsAndCandidates) {
  struct Case {
    std::string name;
    std::string items;
    std::vector<Rec> dict;
    std::string status;
    std::vector<std::string> reasons;
    std::string matches;  // "id:match " per candidate, best first
  };
  // The record that several cases share. Its values equal the first case's item byte for byte, so
  // the other cases differ from it only where they mean to.
  const Rec m3{"0311100003", "混凝土", "M3"};
  // In the normalized case, full-width digits, outer spaces and "m", U+3000, "3" fold to the
  // record's 0311100003, 混凝土 and M3; the split literal keeps the 3 out of the hex escape. Such a
  // match stays a hint and is not a SOURCE_MATCH. In the ranking case record 4 equals the item in
  // full, 3 shares the code A1, 2 the name abc, and 1 only the start "ab", so the order is 4, 3,
  // 2, 1. A WorkItem that carries refItemCode still counts as having no code.
  const Case kCases[] = {
      {"byte for byte",
       Item("0311100003", "混凝土", "M3"),
       {{"X1", "other", "M"}, m3},
       "SOURCE_MATCH",
       {"EXACT_SOURCE_VALUES"},
       "dictionary-2:EXACT "},
      {"spaces, full-width and case",
       Item("０３１１１０００03", " 混凝土 ",
            "m\xE3\x80\x80"
            "3"),
       {m3},
       "NORMALIZED_HINT",
       {"NORMALIZATION_IS_SEARCH_ONLY"},
       "dictionary-1:NORMALIZED "},
      {"another character differs",
       Item("0311100003", "混凝土", "M4"),
       {m3},
       "NEEDS_REVIEW",
       {"VALUES_DIFFER"},
       "dictionary-1:TEXT_HINT "},
      {"record without unit never matches",
       Item("C", "N", "m"),
       {{"C", "N", "", false}},
       "NEEDS_REVIEW",
       {"VALUES_DIFFER"},
       "dictionary-1:TEXT_HINT "},
      {"prefix only",
       Item("Z", "混凝土澆置", "M3"),
       {{"Q", "混凝xyz", "M3"}},
       "NEEDS_REVIEW",
       {"VALUES_DIFFER"},
       "dictionary-1:TEXT_HINT "},
      {"blank code without candidate",
       Item(" ", "無此項", "式"),
       {m3},
       "NOT_COVERED",
       {"SOURCE_NOT_COVERED", "EMPTY_CODE"},
       ""},
      {"blank code with a name match",
       Item("", "混凝土", "M3"),
       {m3},
       "NEEDS_REVIEW",
       {"VALUES_DIFFER", "EMPTY_CODE"},
       "dictionary-1:TEXT_HINT "},
      {"ranking: exact first, then code, name and prefix matches in dictionary order",
       Item("A1", "abc", "m"),
       {{"ZZ", "abzz", "m"}, {"B", "abc", "x"}, {"A1", "q", "m"}, {"A1", "abc", "m"}},
       "SOURCE_MATCH",
       {"EXACT_SOURCE_VALUES"},
       "dictionary-4:EXACT dictionary-3:TEXT_HINT dictionary-2:TEXT_HINT dictionary-1:TEXT_HINT "},
      {"missing unit element",
       "<PayItem refItemCode=\"C\"><Description>N</Description></PayItem>",
       {{"C", "N", "m"}},
       "NEEDS_REVIEW",
       {"VALUES_DIFFER", "MISSING_SOURCE_VALUES"},
       "dictionary-1:TEXT_HINT "},
      {"work item code from itemCode only",
       "<WorkItem refItemCode=\"C\"><Description>N</Description><Unit>m</Unit></WorkItem>",
       {{"C", "N", "m"}},
       "NEEDS_REVIEW",
       {"VALUES_DIFFER", "EMPTY_CODE"},
       "dictionary-1:TEXT_HINT "},
      {"two zh-TW descriptions that differ",
       "<PayItem refItemCode=\"C\"><Description language=\"zh-TW\">N</Description>"
       "<Description language=\"zh-TW\">M</Description><Unit>m</Unit></PayItem>",
       {{"C", "N", "m"}},
       "NEEDS_REVIEW",
       {"VALUES_DIFFER", "UNRECOGNIZED_STRUCTURE"},
       "dictionary-1:TEXT_HINT "},
      {"the same description twice is no ambiguity",
       "<PayItem refItemCode=\"C\"><Description language=\"zh-TW\">N</Description>"
       "<Description language=\"zh-TW\">N</Description><Unit>m</Unit></PayItem>",
       {{"C", "N", "m"}},
       "SOURCE_MATCH",
       {"EXACT_SOURCE_VALUES"},
       "dictionary-1:EXACT "},
      {"zh-TW wins over en in either order",
       "<PayItem refItemCode=\"C\"><Description language=\"en\">concrete</Description>"
       "<Description language=\"zh-TW\">N</Description><Unit>m</Unit></PayItem>",
       {{"C", "N", "m"}},
       "SOURCE_MATCH",
       {"EXACT_SOURCE_VALUES"},
       "dictionary-1:EXACT "},
      {"a namespace declaration on the description is an unknown attribute",
       "<PayItem refItemCode=\"C\"><Description xmlns:x=\"urn:x\">N</Description><Unit>m</Unit>"
       "</PayItem>",
       {{"C", "N", "m"}},
       "NEEDS_REVIEW",
       {"VALUES_DIFFER", "UNRECOGNIZED_STRUCTURE"},
       "dictionary-1:TEXT_HINT "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The assertions after this call guard the dereference and the index below. A failed ASSERT
    // leaves the whole test, so the remaining cases do not run; the EXPECT lines let them go on.
    base::Result<Job> job = Analyze(ETender(Details(c.items)), Dict(c.dict), "v1");
    ASSERT_TRUE(job) << job.error().Message();
    ASSERT_EQ(job->rows.size(), 1u);
    const Row& row = job->rows[0];
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.reasons, c.reasons);
    EXPECT_EQ(Matches(row), c.matches);
  }
}

// The item has the code C and no record does, so candidates come from the shared name N alone and
// their number is set by the case.
TEST(Analyze, SearchLimits) {
  struct Case {
    std::string name;
    int same_name_records;
    std::size_t kept;
  };
  // 21 is the first count above the 20 candidates a row keeps. 201 goes past 200 records under one
  // name and must look the same from outside: 20 kept and the search marked as limited.
  const Case kCases[] = {
      {"more than 200 under one name, 20 kept", 201, 20},
      {"21 distinct candidates", 21, 20},
      {"20 candidates are not limited", 20, 20},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Rec> recs;
    // Codes K0, K1 and so on keep the records distinct; otherwise they are equal in name and unit,
    // which leaves dictionary order as the only ranking.
    for (int i = 0; i < c.same_name_records; ++i)
      recs.push_back({"K" + std::to_string(i), "N", "m"});
    base::Result<Job> job = Analyze(ETender(Details(Item("C", "N", "m"))), Dict(recs), "v1");
    ASSERT_TRUE(job);
    const Row& row = job->rows[0];
    EXPECT_EQ(row.candidates.size(), c.kept);
    // The boundary is strict: exactly 20 candidates all fit, nothing is dropped, and the reason
    // must not appear.
    const bool limited = c.same_name_records > 20;
    const std::vector<std::string> reasons =
        limited ? std::vector<std::string>{"VALUES_DIFFER", "CANDIDATE_SEARCH_LIMITED"}
                : std::vector<std::string>{"VALUES_DIFFER"};
    EXPECT_EQ(row.reasons, reasons);
    // When candidates are cut, the earliest records in the dictionary are the ones that stay.
    EXPECT_EQ(row.candidates.front().id, "dictionary-1");
  }
}

// One document carries several oddities at once: a byte order mark, a repeated rate, a nested
// item, unknown elements and items in two sections.
TEST(Analyze, JobFieldsPositionsAndStructure) {
  // Item C is inserted right after the opening tag of B, so it becomes a child of B ahead of B's
  // own Description. The insert offset is the length of that opening tag and has to follow the
  // markup that Item writes.
  const std::string source =
      "\xEF\xBB\xBF" +
      ETender(
          "<TenderInformation><FitRatio> 0.9</FitRatio><Other/><CorrectRatio>1</CorrectRatio>"
          "<FitRatio>0.8 </FitRatio></TenderInformation>"
          "<DetailList>" +
              Item("A", "a", "m") +
              Item("B", "b", "m")
                  .insert(std::string("<PayItem refItemCode=\"B\">").size(), Item("C", "c", "m")) +
              "</DetailList><GrandTotalInformation><Foo/></GrandTotalInformation>"
              "<Unfamiliar/><Unfamiliar/><ResourceList>" +
              Item("D", "d", "m") + "</ResourceList>",
          R"(documentType="submit" applicationVersion="3.1")");
  const std::string dict = Dict({{"A", "a", "m"}});
  // The spaces around and inside the version are deliberate: a version must not be blank, but it
  // is stored as given and not trimmed.
  base::Result<Job> job = Analyze(source, dict, " v 2 ");
  ASSERT_TRUE(job) << job.error().Message();
  // A fresh analysis is revision 1, and ApplyDecisions counts up from there.
  EXPECT_EQ(job->revision, 1);
  EXPECT_EQ(job->document_type, "submit");
  EXPECT_EQ(job->application_version, "3.1");
  EXPECT_EQ(job->dictionary_version, " v 2 ");
  // The hash covers the bytes as received, including the byte order mark, and not the parsed or
  // cleaned text.
  EXPECT_EQ(job->source_sha256, base::crypto::Sha256Hex(source));
  EXPECT_EQ(job->dictionary_sha256, base::crypto::Sha256Hex(dict));
  // FitRatio occurs twice and the later value wins. Its trailing space survives, so rates are kept
  // as text and not read as numbers. The unknown element Other between them adds no entry.
  EXPECT_EQ(job->historical_rates,
            (std::map<std::string, std::string>{{"CorrectRatio", "1"}, {"FitRatio", "0.8 "}}));
  // Unknown elements make the job incomplete without refusing it.
  EXPECT_FALSE(job->complete);
  // Foo and two Unfamiliar elements are unknown here, yet UNRECOGNIZED_STRUCTURE is listed once.
  EXPECT_EQ(job->limitations, (std::vector<std::string>{"OFFICIAL_RATES_NOT_VALIDATED",
                                                        "DICTIONARY_IS_NOT_COMPLETE_OFFICIAL_RULES",
                                                        "UNRECOGNIZED_STRUCTURE"}));
  // Joining the fields into one string per row lets a failure print the whole list in readable
  // form.
  std::vector<std::string> rows;
  for (const Row& r : job->rows)
    rows.push_back(r.id + " " + r.section + " " + r.position + " " + r.code);
  // Rows follow document order with a parent before its children, and numbering runs on across
  // sections. The index in a position counts within one parent: C is the first PayItem inside the
  // second one, hence PayItem[2]/PayItem[1].
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "row-1 DetailList /ETenderSheet[1]/DetailList[1]/PayItem[1] A",
                      "row-2 DetailList /ETenderSheet[1]/DetailList[1]/PayItem[2] B",
                      "row-3 DetailList /ETenderSheet[1]/DetailList[1]/PayItem[2]/PayItem[1] C",
                      "row-4 ResourceList /ETenderSheet[1]/ResourceList[1]/PayItem[1] D",
                  }));
  EXPECT_TRUE(job->decisions.empty());
}

// A budget as the PCCES program writes it, against a dictionary that holds every coded item: the
// root's schema-instance and MathML declarations and the program's attributes are not structure
// of ours to judge, so the job is complete and every coded row matches exactly.
TEST(Analyze, PublishedBudget) {
  // Both inputs come from test data and not from the builders above, so the row list below has to
  // change together with those files.
  const std::string source = testing::PublishedBudget();
  const std::string dict = testing::Testdata("diagnostics/testdata/dictionary.xml");
  base::Result<Job> job = Analyze(source, dict, "113年第1版");
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->document_type, "budget");
  EXPECT_EQ(job->application_version, "4.3.1000.220");
  EXPECT_TRUE(job->complete);
  EXPECT_EQ(job->limitations,
            (std::vector<std::string>{"OFFICIAL_RATES_NOT_VALIDATED",
                                      "DICTIONARY_IS_NOT_COMPLETE_OFFICIAL_RULES"}));
  const std::string exact = "SOURCE_MATCH EXACT_SOURCE_VALUES";
  // A heading or tax line has no code and no candidate. That alone gives NOT_COVERED, not
  // NEEDS_REVIEW.
  const std::string uncoded = "NOT_COVERED SOURCE_NOT_COVERED EMPTY_CODE";
  const std::string detail = "/ETenderSheet[1]/DetailList[1]/PayItem[1]";
  const std::string costs = "/ETenderSheet[1]/CostBreakdownList[1]";
  const std::string resources = "/ETenderSheet[1]/ResourceList[1]";
  // Row 8 is the exception among the uncoded rows: it also lacks a source value, and that moves it
  // from NOT_COVERED to NEEDS_REVIEW although no candidate was found. Nested work items get rows
  // of their own, so 普通工 appears under the cost breakdown and again in the resource list.
  const std::vector<std::string> want = {
      "row-1 DetailList " + detail + " 發包工程費 " + uncoded,
      "row-2 DetailList " + detail + "/PayItem[1] 人行道工程 " + uncoded,
      "row-3 DetailList " + detail + "/PayItem[1]/PayItem[1] 挖方，人工 " + exact,
      "row-4 DetailList " + detail + "/PayItem[1]/PayItem[2] 預拌混凝土，210kgf/cm2 " + exact,
      "row-5 DetailList " + detail + "/PayItem[1]/PayItem[3] 透水磚鋪面 " + exact,
      "row-6 DetailList " + detail + "/PayItem[2] 雜項工程 " + uncoded,
      "row-7 DetailList " + detail + "/PayItem[2]/PayItem[1] 交通維持費 " + exact,
      "row-8 DetailList " + detail +
          "/PayItem[3] 小計 NEEDS_REVIEW SOURCE_NOT_COVERED EMPTY_CODE MISSING_SOURCE_VALUES",
      "row-9 DetailList " + detail + "/PayItem[4] 營業稅 " + uncoded,
      "row-10 CostBreakdownList " + costs + "/WorkItem[1] 挖方，人工 " + exact,
      "row-11 CostBreakdownList " + costs + "/WorkItem[1]/WorkItem[1] 普通工 " + exact,
      "row-12 CostBreakdownList " + costs + "/WorkItem[2] 預拌混凝土，210kgf/cm2 " + exact,
      "row-13 CostBreakdownList " + costs +
          "/WorkItem[2]/WorkItem[1] 預拌混凝土材料費，210kgf/cm2 " + exact,
      "row-14 CostBreakdownList " + costs + "/WorkItem[2]/WorkItem[2] 混凝土泵送車 " + exact,
      "row-15 ResourceList " + resources + "/WorkItem[1] 普通工 " + exact,
      "row-16 ResourceList " + resources + "/WorkItem[2] 預拌混凝土材料費，210kgf/cm2 " + exact,
      "row-17 ResourceList " + resources + "/WorkItem[3] 混凝土泵送車 " + exact,
  };
  std::vector<std::string> rows;
  for (const Row& r : job->rows) {
    // Code and unit are left out of the joined line, which is why row 4 is checked for them
    // separately below.
    std::string line = r.id + " " + r.section + " " + r.position + " " + r.name + " " + r.status;
    for (const std::string& reason : r.reasons) line += " " + reason;
    rows.push_back(line);
  }
  EXPECT_EQ(rows, want);
  // An exact match is the record of the row's own code, offered first.
  ASSERT_EQ(job->rows.size(), want.size());
  // Index 3 is row-4, the ready-mixed concrete item.
  EXPECT_EQ(job->rows[3].code, "0331000012");
  EXPECT_EQ(job->rows[3].unit, "M3");
  EXPECT_EQ(job->rows[3].candidates.front().id, "dictionary-4");
}

// A refusal must be ErrInvalid whatever the cause, from a blank version to malformed XML. In each
// case at most one of the three inputs differs from the accepted set.
TEST(Analyze, Refusals) {
  const std::string ok_source = ETender(Details(Item("A", "a", "m")));
  const std::string ok_dict = Dict({{"A", "a", "m"}});
  struct Case {
    std::string name;
    std::string source, dict, version;
    bool accepted;
  };
  const std::string item = Item("A", "a", "m");
  const std::string rec = Record({"A", "a", "m"});
  // The sizes include the surrounding elements. For depth, ETenderSheet is level 1, so 63 nested x
  // elements reach level 64 and are accepted, and 64 reach 65. For the element count, NewDataSet,
  // mrsbaseA and its three fields make 5, so 149,995 more give exactly 150,000. A version of 200
  // three-byte characters passes at 600 bytes, so that limit counts characters.
  const Case kCases[] = {
      {"accepted as is", ok_source, ok_dict, "v", true},
      {"blank version", ok_source, ok_dict, " \t", false},
      {"version of 200 characters", ok_source, ok_dict, Many("版", 200), true},
      {"version of 201 characters", ok_source, ok_dict, Many("版", 201), false},
      {"version not UTF-8", ok_source, ok_dict, "v\xFF", false},
      {"5,000 items", ETender(Details(Many(item, 5000))), ok_dict, "v", true},
      {"5,001 items", ETender(Details(Many(item, 5001))), ok_dict, "v", false},
      {"20,000 records", ok_source, "<NewDataSet>" + Many(rec, 20000) + "</NewDataSet>", "v", true},
      {"20,001 records", ok_source, "<NewDataSet>" + Many(rec, 20001) + "</NewDataSet>", "v",
       false},
      {"attribute on cName", ok_source,
       "<NewDataSet><mrsbaseA><pccesCode>A</pccesCode><cName "
       "x=\"1\">a</cName></mrsbaseA></NewDataSet>",
       "v", false},
      {"cName twice", ok_source,
       "<NewDataSet><mrsbaseA><pccesCode>A</pccesCode><cName>a</cName><cName>a</cName></mrsbaseA>"
       "</NewDataSet>",
       "v", false},
      {"record without cName", ok_source,
       "<NewDataSet><mrsbaseA><pccesCode>A</pccesCode></mrsbaseA></NewDataSet>", "v", false},
      {"blank record code", ok_source, Dict({{" ", "a", "m"}}), "v", false},
      {"no record", ok_source, "<NewDataSet><other/></NewDataSet>", "v", false},
      {"dictionary root in a namespace", ok_source,
       "<NewDataSet xmlns=\"urn:x\">" + rec + "</NewDataSet>", "v", false},
      {"document type Budget", ETender(Details(item), R"(documentType="Budget")"), ok_dict, "v",
       false},
      {"no document type", ETender(Details(item), ""), ok_dict, "v", false},
      {"eTender root in another namespace",
       "<ETenderSheet xmlns=\"urn:x\" documentType=\"budget\">" + Details(item) + "</ETenderSheet>",
       ok_dict, "v", false},
      {"eTender root without namespace",
       "<ETenderSheet documentType=\"budget\">" + Details(item) + "</ETenderSheet>", ok_dict, "v",
       false},
      {"no item", ETender("<DetailList/>"), ok_dict, "v", false},
      {"empty source", "", ok_dict, "v", false},
      {"document type declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE ETenderSheet>" + ok_source.substr(38), ok_dict, "v",
       false},
      {"other encoding", "<?xml version=\"1.0\" encoding=\"Big5\"?>" + ok_source.substr(38),
       ok_dict, "v", false},
      {"unknown entity", ETender(Details(Item("A", "&nbsp;", "m"))), ok_dict, "v", false},
      {"text after the root", ok_source + "x", ok_dict, "v", false},
      {"64 levels", ETender(Details(Item("A", "a", "m")) + Many("<x>", 63) + Many("</x>", 63)),
       ok_dict, "v", true},
      {"65 levels", ETender(Details(Item("A", "a", "m")) + Many("<x>", 64) + Many("</x>", 64)),
       ok_dict, "v", false},
      {"150,000 elements", ok_source, "<NewDataSet>" + rec + Many("<y/>", 149995) + "</NewDataSet>",
       "v", true},
      {"150,001 elements", ok_source, "<NewDataSet>" + rec + Many("<y/>", 149996) + "</NewDataSet>",
       "v", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Source and dictionary are parsed in the same call, so a fault in either one refuses the
    // whole job; there is no partial result.
    base::Result<Job> job = Analyze(c.source, c.dict, c.version);
    EXPECT_EQ(static_cast<bool>(job), c.accepted);
    if (!job) {
      EXPECT_TRUE(base::Is(job.error(), ErrInvalid));
    }
  }
}

// Two elements with the prefix p surround a plain one of the same local name, to show what
// namespaces do to names, attributes and positions.
TEST(ParseTree, KeepsNamespacesTextAndPositions) {
  base::Result<XmlNode> root =
      ParseTree("<r xmlns:p=\"urn:p\"><p:a k=\"v\">x<![CDATA[<y>]]><b/>z&amp;</p:a><a/><p:a/></r>");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->attrs.size(), 1u);
  // The namespace declaration stays in the attribute list, with "xmlns" as its space and the
  // declared prefix as its local name. That is what lets Analyze treat a declaration on a
  // description as an unknown attribute.
  EXPECT_EQ(root->attrs[0].space + " " + root->attrs[0].local + " " + root->attrs[0].value,
            "xmlns p urn:p");
  ASSERT_EQ(root->children.size(), 3u);
  const XmlNode& a = root->children[0];
  EXPECT_EQ(a.space, "urn:p");
  // Text is joined across the child b and the CDATA section, with the entity resolved: x, <y> and
  // z& become one string.
  EXPECT_EQ(a.text, "x<y>z&");
  EXPECT_EQ(a.children[0].position, "/r[1]/a[1]/b[1]");
  // Steps use the local name without a prefix, but the index counts siblings of the same namespace
  // and name. The plain a is therefore a[1] although it follows p:a, and the second p:a is a[2].
  // The first p:a and the plain a share one position string.
  EXPECT_EQ(root->children[1].position, "/r[1]/a[1]");
  EXPECT_EQ(root->children[2].position, "/r[1]/a[2]");
}

// Returns a fresh job without decisions, ready to be decided on. Row 1 equals its record. Row 2
// finds a record of the same name with code B2 instead of B and unit kg instead of m. Row 3 has
// two differing descriptions and so is ambiguous.
Job DecidedJob() {
  base::Result<Job> job = Analyze(
      ETender(Details(Item("A", "a", "m") + Item("B", "b", "m") +
                      "<PayItem refItemCode=\"C\"><Description>c</Description><Description>d"
                      "</Description><Unit>m</Unit></PayItem>")),
      Dict({{"A", "a", "m"}, {"B2", "b", "kg"}, {"C", "c", "m"}}), "v");
  // ASSERT cannot be used in a function that returns a value, so a failure is only recorded here
  // and an empty job goes back.
  EXPECT_TRUE(job);
  return job.value_or(Job{});
}

// Echoes the job's revision and both hashes, which ApplyDecisions compares before it accepts
// anything. The members are set by position and both hashes are given side by side, so their order
// must follow DecisionInput.
DecisionInput InputFor(const Job& job, std::vector<Decision> decisions) {
  return {job.revision, job.source_sha256, job.dictionary_sha256, std::move(decisions)};
}

// Covers what a single set of decisions may contain, and that one bad decision refuses the whole
// set.
TEST(ApplyDecisions, ChecksEachDecision) {
  const Job job = DecidedJob();
  ASSERT_EQ(job.rows.size(), 3u);
  const std::string b2 = job.rows[1].candidates[0].id;
  struct Case {
    std::string name;
    std::vector<Decision> decisions;
    // Added to the revision sent. With -1 the input names revision 0 while the job is at 1, as
    // from a client that read an older state.
    std::int64_t revision_offset = 0;
    // Null means the decisions must be accepted; otherwise it points to the error kind expected.
    const base::Error* error = nullptr;
  };
  // A unit change needs both flags, replace_unit and unit_change_confirmed, and either one alone
  // is refused. Accepting B2 while keeping the different unit is allowed at this stage; the
  // correction plan is where that combination is refused. KEEP_ORIGINAL must not name a candidate,
  // not even one that belongs to the row.
  const Case kCases[] = {
      {"accept with unit change confirmed",
       {{.row_id = "row-2",
         .action = "ACCEPT_CANDIDATE",
         .candidate_id = b2,
         .replace_unit = true,
         .unit_change_confirmed = true}}},
      {"unit change unconfirmed",
       {{.row_id = "row-2",
         .action = "ACCEPT_CANDIDATE",
         .candidate_id = b2,
         .replace_unit = true}},
       0,
       &ErrInvalid},
      {"confirmation without replace-unit",
       {{.row_id = "row-2",
         .action = "ACCEPT_CANDIDATE",
         .candidate_id = b2,
         .unit_change_confirmed = true}},
       0,
       &ErrInvalid},
      {"keeping a different unit",
       {{.row_id = "row-2", .action = "ACCEPT_CANDIDATE", .candidate_id = b2}}},
      {"candidate of another row",
       {{.row_id = "row-1", .action = "ACCEPT_CANDIDATE", .candidate_id = b2}},
       0,
       &ErrInvalid},
      {"duplicate row",
       {{.row_id = "row-1", .action = "KEEP_ORIGINAL"},
        {.row_id = "row-1", .action = "KEEP_ORIGINAL"}},
       0,
       &ErrInvalid},
      {"unknown row", {{.row_id = "row-9", .action = "KEEP_ORIGINAL"}}, 0, &ErrInvalid},
      {"unknown action", {{.row_id = "row-1", .action = "DELETE"}}, 0, &ErrInvalid},
      {"special item with a blank note",
       {{.row_id = "row-1", .action = "SPECIAL_ITEM", .note = "  "}},
       0,
       &ErrInvalid},
      {"special item with a note",
       {{.row_id = "row-1", .action = "SPECIAL_ITEM", .note = "by hand"}}},
      {"keep with a candidate",
       {{.row_id = "row-1", .action = "KEEP_ORIGINAL", .candidate_id = "dictionary-1"}},
       0,
       &ErrInvalid},
      {"note of 2,000 characters",
       {{.row_id = "row-1", .action = "KEEP_ORIGINAL", .note = Many("註", 2000)}}},
      {"note of 2,001 characters",
       {{.row_id = "row-1", .action = "KEEP_ORIGINAL", .note = Many("註", 2001)}},
       0,
       &ErrInvalid},
      {"more decisions than rows",
       {{.row_id = "row-1", .action = "KEEP_ORIGINAL"},
        {.row_id = "row-2", .action = "KEEP_ORIGINAL"},
        {.row_id = "row-3", .action = "KEEP_ORIGINAL"},
        {.row_id = "row-4", .action = "KEEP_ORIGINAL"}},
       0,
       &ErrInvalid},
      {"stale revision with valid decisions",
       {{.row_id = "row-1", .action = "KEEP_ORIGINAL"}},
       -1,
       &ErrConflict},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DecisionInput input = InputFor(job, c.decisions);
    input.revision += c.revision_offset;
    base::Result<Job> next = ApplyDecisions(job, input);
    // An expected refusal ends the case here, because next then holds no job to look at.
    if (c.error != nullptr) {
      ASSERT_FALSE(next);
      EXPECT_TRUE(base::Is(next.error(), *c.error)) << next.error().Message();
      continue;
    }
    ASSERT_TRUE(next) << next.error().Message();
    // Success gives a new job one revision up. Decisions are stored in the order sent, and the
    // rows stay as analyzed: a decision is recorded beside its row and does not rewrite it.
    EXPECT_EQ(next->revision, job.revision + 1);
    EXPECT_EQ(next->decisions, c.decisions);
    EXPECT_EQ(next->rows, job.rows);
  }
  // An empty list of decisions leaves the hash as the only thing to object to.
  DecisionInput other_hash = InputFor(job, {});
  // Flipping one bit changes the first character whatever it is, so the hash is certain to differ
  // while its length stays the same. The revision is current, so the conflict comes from the hash.
  other_hash.dictionary_sha256[0] ^= 1;
  EXPECT_TRUE(base::Is(ApplyDecisions(job, other_hash).error(), ErrConflict));
}

// Decisions that ApplyDecisions accepts can still lead to a refused plan, so each case has to pass
// that step first.
TEST(BuildCorrectionPlan, CorrectionsFromAcceptedCandidates) {
  const Job job = DecidedJob();
  const std::string b2 = job.rows[1].candidates[0].id;
  struct Case {
    std::string name;
    std::vector<Decision> decisions;
    // True when no plan may be built at all; the corrections are then not compared.
    bool refused;
    std::vector<Correction> corrections;
  };
  // Accepting a candidate replaces the code without a flag, while name and unit have one each. Row
  // 2 thus goes from B, b, m to B2, b, kg, and the KEEP_ORIGINAL beside it adds nothing. Row 1
  // replaces its values with equal ones, which leaves nothing to correct. Taking B2 but keeping m
  // would pair the new code with a unit its record does not have, and the plan is refused.
  const Case kCases[] = {
      {"none", {}, false, {}},
      {"equal values give no correction",
       {{.row_id = "row-1",
         .action = "ACCEPT_CANDIDATE",
         .candidate_id = "dictionary-1",
         .replace_name = true,
         .replace_unit = true}},
       false,
       {}},
      {"code and unit",
       {{.row_id = "row-2",
         .action = "ACCEPT_CANDIDATE",
         .candidate_id = b2,
         .replace_unit = true,
         .unit_change_confirmed = true},
        {.row_id = "row-1", .action = "KEEP_ORIGINAL"}},
       false,
       {{"row-2",
         "/ETenderSheet[1]/DetailList[1]/PayItem[2]",
         {"B", "b", "m"},
         {"B2", "b", "kg"}}}},
      {"a different unit kept",
       {{.row_id = "row-2", .action = "ACCEPT_CANDIDATE", .candidate_id = b2}},
       true,
       {}},
      {"ambiguous row",
       {{.row_id = "row-3",
         .action = "ACCEPT_CANDIDATE",
         .candidate_id = job.rows[2].candidates[0].id}},
       true,
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the same undecided job, so no decision carries over to the next.
    base::Result<Job> decided = ApplyDecisions(job, InputFor(job, c.decisions));
    ASSERT_TRUE(decided) << decided.error().Message();
    base::Result<CorrectionPlan> plan = BuildCorrectionPlan(*decided);
    if (c.refused) {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(base::Is(plan.error(), ErrInvalid));
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Message();
    // The plan carries the revision of the decided job, which ties it to the decisions it came
    // from.
    EXPECT_EQ(plan->revision, decided->revision);
    EXPECT_EQ(plan->corrections, c.corrections);
    // These appear even when there is nothing to correct. UNRECOGNIZED_STRUCTURE is there because
    // of row 3's two descriptions, whichever row was decided.
    EXPECT_EQ(
        plan->limitations,
        (std::vector<std::string>{
            "OFFICIAL_XML_IMPORT_NOT_VALIDATED", "OFFICIAL_SIGNATURE_NOT_VALIDATED",
            "OFFICIAL_RATES_NOT_VALIDATED", "REFERENCES_NOT_VALIDATED", "UNRECOGNIZED_STRUCTURE"}));
  }
}

// Checks the exact text in a few places and then the full round trip, since a field lost both in
// writing and in reading would escape the text checks.
TEST(Json, JobReadsBackAndKeepsItsShape) {
  Job job = DecidedJob();
  job.source_name = "<a&b>.xml";
  // The time has a fraction down to the microsecond, so rounding to milliseconds would show in the
  // comparison of the two jobs.
  job.created_at = base::Time::FromUnixMicros(1'700'000'000'123'456);
  job.historical_rates = {{"FitRatio", "1"}};
  base::Result<Job> decided = ApplyDecisions(
      job, InputFor(job, {{.row_id = "row-1", .action = "SPECIAL_ITEM", .note = "n"}}));
  ASSERT_TRUE(decided);
  const std::string json = JobJson(*decided);
  EXPECT_NE(json.find(R"("sourceName":"\u003ca\u0026b\u003e.xml")"), std::string::npos) << json;
  // Only the members that are set get written: the empty candidate id and the false flags are
  // missing from the object.
  EXPECT_NE(json.find(R"("decisions":[{"rowId":"row-1","action":"SPECIAL_ITEM","note":"n"}])"),
            std::string::npos);
  // Pins the order of the first members, and revision 2 after one round of decisions.
  EXPECT_TRUE(json.starts_with(R"({"id":")" + decided->id.ToString() + R"(","revision":2,)"));
  base::Result<Job> back = DecodeJob(json);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, *decided);

  // Decoding is strict: an unknown member and a second JSON value after the first are refused,
  // while trailing white space is fine. Missing hashes pass here, so comparing them is left to
  // ApplyDecisions.
  EXPECT_FALSE(DecodeDecisionInput(R"({"revision":1,"decisions":[{"rowId":"r","extra":1}]})"));
  EXPECT_FALSE(DecodeDecisionInput(R"({"revision":1}{"revision":1})"));
  EXPECT_TRUE(DecodeDecisionInput(R"({"revision":1,"decisions":[]} )"));
}

}  // namespace
}  // namespace platform::pcces::diagnostics
