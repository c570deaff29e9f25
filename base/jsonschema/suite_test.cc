// Runs the official JSON Schema Test Suite (draft 2020-12) in place. Every file whose keywords
// the validator supports runs completely; the files left out and the cases deliberately not
// supported are listed below with the reason, and a listed case that starts passing fails the
// test so the lists stay true.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/jsonschema/schema.h"
#include "tests/suites/shared_testdata.h"

namespace base::jsonschema {
namespace {

namespace fs = std::filesystem;

// Walks the suite's directory, parses each JSON file that is not on the skip list, compiles the
// schema of each group and checks the group's instances against it. kSkippedFiles drops a file
// before it is read, while kUnsupportedCases turns the expected outcome round for a whole group or
// a single case. Groups that need another document are passed over at run time without being
// listed. Entries met on the way are remembered by address, so the end of the test can tell which
// ones matched nothing.
const fs::path kSuite = vtest::SharedTestdata("json-schema-test-suite");
// Has to stay below kSuite: namespace-scope objects in one source file are initialised in the
// order of their definitions, and this one reads the other.
const fs::path kSuiteDir = kSuite / "tests/draft2020-12";

struct SkippedFile {
  // Written with forward slashes and compared for full equality, so "dynamicRef.json" does not
  // cover "optional/dynamicRef.json"; each needs its own entry.
  const char* file;  // relative to kSuiteDir
  const char* reason;
};

const SkippedFile kSkippedFiles[] = {
    {"dynamicRef.json", "$dynamicRef is not supported"},
    {"refRemote.json", "remote schemas are not available"},
    {"vocabulary.json", "custom metaschemas ($vocabulary) are not supported"},
    {"optional/cross-draft.json", "remote schemas of other drafts are not available"},
    {"optional/dependencies-compatibility.json", "dependencies is not supported"},
    {"optional/dynamicRef.json", "$dynamicRef is not supported"},
    {"optional/format-assertion.json", "custom metaschemas ($vocabulary) are not supported"},
    {"optional/format/duration.json", "format duration is not asserted"},
    {"optional/format/ecmascript-regex.json", "format regex is not asserted"},
    {"optional/format/email.json", "format email is not asserted"},
    {"optional/format/hostname.json", "format hostname is not asserted"},
    {"optional/format/idn-email.json", "format idn-email is not asserted"},
    {"optional/format/idn-hostname.json", "format idn-hostname is not asserted"},
    {"optional/format/ipv4.json", "format ipv4 is not asserted"},
    {"optional/format/ipv6.json", "format ipv6 is not asserted"},
    {"optional/format/iri-reference.json", "format iri-reference is not asserted"},
    {"optional/format/iri.json", "format iri is not asserted"},
    {"optional/format/json-pointer.json", "format json-pointer is not asserted"},
    {"optional/format/regex.json", "format regex is not asserted"},
    {"optional/format/relative-json-pointer.json", "format relative-json-pointer is not asserted"},
    {"optional/format/time.json", "format time is not asserted"},
    {"optional/format/uri-reference.json", "format uri-reference is not asserted"},
    {"optional/format/uri-template.json", "format uri-template is not asserted"},
    {"optional/format/uri.json", "format uri is not asserted"},
};

// Cases inside files that run, deliberately not supported. An empty test description stands for
// the whole group (its schema does not compile here).
struct UnsupportedCase {
  const char* file;
  // Must equal the "description" text in the suite exactly, as must test below. A description
  // reworded in the suite leaves the entry unmatched, which the final loop of the test reports.
  const char* group;
  const char* test;
  const char* reason;
};

// The address of an entry is its identity: FindUnsupported returns pointers into this array and
// the test collects them in a set.
const UnsupportedCase kUnsupportedCases[] = {
    {"optional/ecmascript-regex.json", "pattern with non-ASCII digits", "",
     "\\p{digit} is not an ECMA-262 property name, so the pattern is refused"},
    {"optional/ecmascript-regex.json", "patternProperties with non-ASCII digits", "",
     "\\p{digit} is not an ECMA-262 property name, so the pattern is refused"},
    // Our documents carry dates and ids whose text must be right, so these formats are
    // assertions here rather than the default annotations.
    {"format.json", "date format", "invalid date string is only an annotation by default",
     "format date is asserted"},
    {"format.json", "date-time format", "invalid date-time string is only an annotation by default",
     "format date-time is asserted"},
    {"format.json", "uuid format", "invalid uuid string is only an annotation by default",
     "format uuid is asserted"},
};

// True when some "$ref" in v names a base URI: unless it is the identifier of a schema in the
// same document, such a case needs the suite's remote schemas.
bool RefersOutside(const json::Value& v) {
  if (v.is_array()) {
    return std::any_of(v.elements().begin(), v.elements().end(), RefersOutside);
  }
  if (!v.is_object()) return false;
  for (const auto& m : v.members()) {
    if (m.key == "$ref" && m.value.is_string() && !m.value.string_value().starts_with("#")) {
      return true;
    }
    // Reached also for a "$ref" that is local or not a string, since such a value may still be an
    // object with references deeper down.
    if (RefersOutside(m.value)) return true;
  }
  return false;
}

std::string ReadFile(const fs::path& path) {
  // A file that cannot be opened comes back as an empty string with no error of its own. Binary
  // mode keeps the bytes as they are on every platform.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the first entry equal in all three fields, or nullptr. Passing "" for test looks up the
// entry for the whole group.
const UnsupportedCase* FindUnsupported(const std::string& file, std::string_view group,
                                       std::string_view test) {
  for (const auto& c : kUnsupportedCases) {
    if (file == c.file && group == c.group && test == c.test) return &c;
  }
  return nullptr;
}

TEST(JsonSchemaTestSuite, Draft202012) {
  if (auto missing = vtest::MissingSharedTestdata(kSuite, "the JSON Schema Test Suite")) {
    GTEST_SKIP() << *missing;
  }
  // Fatal on purpose: the directory iterator below throws when its root does not exist.
  ASSERT_TRUE(fs::is_directory(kSuiteDir)) << kSuiteDir;
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kSuiteDir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      // generic_string() uses forward slashes on every platform, which is the form both lists are
      // written in.
      files.push_back(fs::relative(entry.path(), kSuiteDir).generic_string());
    }
  }
  // Directory iteration has no specified order; sorting makes the output the same from run to run.
  std::sort(files.begin(), files.end());
  for (const auto& s : kSkippedFiles) {
    EXPECT_TRUE(std::find(files.begin(), files.end(), s.file) != files.end())
        << "skip list names a missing file: " << s.file;
  }

  std::set<const UnsupportedCase*> used;
  // Counts only the cases held to the suite's own verdict, so listed cases and skipped groups do
  // not add to it.
  int ran = 0;
  for (const auto& file : files) {
    auto skipped = std::find_if(std::begin(kSkippedFiles), std::end(kSkippedFiles),
                                [&](const SkippedFile& s) { return file == s.file; });
    if (skipped != std::end(kSkippedFiles)) {
      std::cout << "skipped file " << file << ": " << skipped->reason << "\n";
      continue;
    }
    SCOPED_TRACE(file);
    json::ReadOptions options;
    // 16 << 20 is 16,777,216 bytes, that is 16 MiB.
    options.max_bytes = 16 << 20;
    options.max_depth = 512;
    auto doc = json::Parse(ReadFile(kSuiteDir / file), options);
    // A failed ASSERT leaves the test function, so one unparsable file also ends the run for the
    // files after it and for the list check at the end.
    ASSERT_TRUE(doc) << doc.error().Message();
    for (const auto& group : doc->elements()) {
      // This view and schema_doc below point into doc, which has to outlive the loop body.
      const std::string_view gname = group.Find("description")->string_value();
      const json::Value& schema_doc = *group.Find("schema");
      auto schema = Compile(schema_doc);
      // All three conditions are needed. A schema with an outside reference that fails for another
      // reason falls through to the next branch and is reported, and one whose reference resolves
      // within the document compiles and runs as usual.
      if (!schema && RefersOutside(schema_doc) && Is(schema.error(), kUnsupportedSchema)) {
        std::cout << "skipped group " << file << " \"" << gname << "\": remote reference ("
                  << schema.error().Message() << ")\n";
        continue;
      }
      // Without a schema there is nothing to run, so the group ends here, whether it is listed or
      // has just failed the test.
      if (!schema) {
        const UnsupportedCase* listed = FindUnsupported(file, gname, "");
        EXPECT_TRUE(listed) << "group \"" << gname
                            << "\" does not compile: " << schema.error().Message();
        if (listed) used.insert(listed);
        continue;
      }
      if (const UnsupportedCase* listed = FindUnsupported(file, gname, "")) {
        ADD_FAILURE() << "group \"" << gname << "\" compiles now; drop it from the list";
        // Marked as used although it failed, so the final loop does not report the same entry
        // again as not found. The group's cases still run below.
        used.insert(listed);
      }
      for (const auto& t : group.Find("tests")->elements()) {
        const std::string_view tname = t.Find("description")->string_value();
        bool want = t.Find("valid")->bool_value();
        bool got = schema->IsValid(*t.Find("data"));
        // Validate must return no errors exactly when IsValid says true. This is checked for
        // listed cases too, since it does not depend on what the suite expects.
        EXPECT_EQ(got, schema->Validate(*t.Find("data")).empty()) << gname << " / " << tname;
        const UnsupportedCase* listed = FindUnsupported(file, gname, tname);
        if (listed) {
          used.insert(listed);
          // For the listed uuid case the suite wants true, because it treats the format as an
          // annotation, and the asserted format gives false. The values differ and the entry
          // holds; once they agree, this fails.
          EXPECT_NE(got, want) << gname << " / " << tname << " passes now; drop it from the list";
          continue;
        }
        ++ran;
        EXPECT_EQ(got, want) << gname << " / " << tname << "\n  schema: " << json::Write(schema_doc)
                             << "\n  data: " << json::Write(*t.Find("data"));
      }
    }
  }
  for (const auto& c : kUnsupportedCases) {
    if (*c.file == 0) continue;
    std::cout << "unsupported case " << c.file << " \"" << c.group << "\" \"" << c.test
              << "\": " << c.reason << "\n";
    // Works because c is a reference to the array element; a copy would have another address and
    // never be in the set.
    EXPECT_TRUE(used.count(&c)) << "listed case not found: " << c.file << " / " << c.group << " / "
                                << c.test;
  }
  std::cout << ran << " suite cases ran\n";
  // A floor against passing on next to nothing, for instance when the suite directory is almost
  // empty or most groups are being skipped.
  EXPECT_GT(ran, 500);
}

}  // namespace
}  // namespace base::jsonschema
