/*
 * Archives are built in memory, opened again and compared with what went in: order, names, sizes,
 * bytes, and the errors for broken or oversized input. Build makes the bytes, the ziptest edits
 * then falsify headers where a case needs it, and Drain or ReadEntry reads entries by index. Edits
 * come before Open, and the bytes stay in a local variable for as long as the archive reads from
 * them.
 */
#include "base/zip/zip.h"

#include <gtest/gtest.h>

#include <string>

#include "base/zip/ziptest.h"

namespace base::zip {
namespace {

// A failure here marks the test failed but lets it run on, as gtest's ASSERT macros need a void
// function; a failed Finish gives the caller an empty string.
std::string Build(const std::vector<std::pair<std::string, std::string>>& files,
                  bool deflate = true) {
  Writer w;
  for (const auto& [name, data] : files) EXPECT_TRUE(w.Add(name, data, deflate).ok()) << name;
  auto out = w.Finish();
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// Reads the whole entry through small pieces, as the sheet reader does.
Result<std::string> Drain(const Archive& a, std::uint64_t index) {
  auto s = a.OpenEntry(index);
  if (!s) return Fail(s.error());
  std::string out;
  // So small a buffer forces many reads: the 100000-byte entry needs at least 14286 of them, so
  // position must carry over from one to the next.
  char buffer[7];
  for (;;) {
    auto n = s->Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// Every level reads back the same; a lower one never packs tighter than a higher one.
TEST(ZipTest, CompressionLevels) {
  std::string text;
  // Since 100003 is prime, the numbers are all different (0, 7919, ..., 2944 at i = 13), which
  // leaves the compressor repeated markup around changing digits.
  for (int i = 0; i < 20000; ++i) text += "<c r=\"A" + std::to_string(i * 7919 % 100003) + "\"/>";
  // Starts at the maximum so that the first level passes; the levels must then run in ascending
  // order.
  std::size_t previous = SIZE_MAX;
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    Writer w(level);
    ASSERT_FALSE(w.Add("sheet.xml", text));
    auto bytes = w.Finish();
    ASSERT_TRUE(bytes.has_value());
    auto a = Archive::Open(*bytes);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(Drain(*a, 0).value_or(""), text);
    EXPECT_LE(bytes->size(), previous);
    EXPECT_LT(bytes->size(), text.size() / 2);
    previous = bytes->size();
  }
}

TEST(ZipTest, WrittenArchiveListsAndReadsBackInOrder) {
  const std::string bytes =
      Build({{"b.txt", "second"}, {"a/", ""}, {"a/c.xml", std::string(100000, 'x')}});
  auto a = Archive::Open(bytes);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_EQ(a->Entries().size(), 3u);
  EXPECT_EQ(a->Entries()[0].name, "b.txt");
  EXPECT_FALSE(a->Entries()[0].directory);
  EXPECT_TRUE(a->Entries()[1].directory);
  EXPECT_EQ(a->Entries()[2].size, 100000u);
  EXPECT_EQ(a->Find("a/c.xml"), 2);
  EXPECT_EQ(a->Find("A/C.XML"), -1);
  EXPECT_EQ(Drain(*a, 2).value_or(""), std::string(100000, 'x'));
  EXPECT_EQ(a->ReadEntry(0, 6).value_or(""), "second");
  // "second" has six bytes: a cap of 6 just fits, 5 is one short and gives an error, not a cut
  // string.
  EXPECT_TRUE(Is(a->ReadEntry(0, 5).error(), kLimitExceeded));
  // The same entries give the same bytes: written workbooks keep one digest.
  EXPECT_EQ(bytes, Build({{"b.txt", "second"}, {"a/", ""}, {"a/c.xml", std::string(100000, 'x')}}));
}

TEST(ZipTest, StreamsStopAtTheDeclaredSizeAndTheLimits) {
  struct Case {
    const char* name;
    bool deflate;
    std::uint32_t declared;  // 0: as written
    Limits limits;
    Error want;  // success when the entry reads whole
  };
  const std::string payload(1 << 20, '\0');
  // The entry cap is one byte below the payload, so the first entry fails. The total cap lets the
  // first through whole and leaves 10 bytes, so only the second fails.
  const Case kCases[] = {
      {"as written", true, 0, {}, {}},
      {"deflated, declares less", true, 1000, {}, kEntryTooLong},
      {"stored, declares less", false, 1000, {}, kEntryTooLong},
      {"entry cap", true, 0, {.entry_bytes = (1 << 20) - 1}, kLimitExceeded},
      {"total cap", true, 0, {.total_bytes = (1 << 20) + 10}, kLimitExceeded},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes = Build({{"a.bin", payload}, {"b.bin", payload}}, c.deflate);
    if (c.declared != 0) {
      ASSERT_TRUE(ziptest::SetDeclaredSize(bytes, "a.bin", c.declared));
      ASSERT_TRUE(ziptest::SetDeclaredSize(bytes, "b.bin", c.declared));
    }
    auto a = Archive::Open(bytes, c.limits);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    auto first = Drain(*a, 0);
    // Holds the first error met: entry 1 is drained only when entry 0 read whole, otherwise the
    // error of entry 0 is carried over.
    auto second = first ? Drain(*a, 1) : first;
    if (c.want.ok()) {
      ASSERT_TRUE(second.has_value()) << second.error().Message();
      EXPECT_EQ(*second, payload);
    } else {
      ASSERT_FALSE(second.has_value());
      EXPECT_TRUE(Is(second.error(), c.want)) << second.error().Message();
    }
  }
}

TEST(ZipTest, RefusesWhatIsNoArchive) {
  // The first input starts with a genuine local header signature, which alone must not make it an
  // archive.
  for (const std::string& bytes :
       {std::string("PK\x03\x04garbage"), std::string("not a zip at all"), std::string(64, '\0')}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(Archive::Open(bytes).has_value());
  }
}

TEST(ZipTest, RenamedEntriesMakeDuplicates) {
  std::string bytes = Build({{"x/a.xml", "1"}, {"x/b.xml", "2"}});
  ASSERT_TRUE(ziptest::RenameEntry(bytes, "x/b.xml", "x/a.xml"));
  auto a = Archive::Open(bytes);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_EQ(a->Entries().size(), 2u);
  EXPECT_EQ(a->Entries()[1].name, "x/a.xml");
  // Reading by index still reaches the second of two equal names.
  EXPECT_EQ(a->ReadEntry(1, 10).value_or(""), "2");
}

}  // namespace
}  // namespace base::zip
