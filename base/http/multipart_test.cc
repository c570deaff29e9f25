/*
 * Feeds hand-built bodies to the media type parser, the streaming reader and the form reader, and
 * checks the parts, the error and its kind. PartText and Upload build the requests around one
 * fixed boundary, and many bodies are run at several read sizes, because the result must not
 * depend on where the input is split. Spilling is watched from outside, through the number of open
 * descriptors and a private temporary folder. FailingReader stands in for a body that breaks off
 * in the middle of a part.
 */
#include "base/http/multipart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "base/http/httptest.h"
#include "base/http/media_type.h"

namespace base::http {
namespace {

namespace fs = std::filesystem;

// The boundary has to match the "--XyZ" that PartText and the literal bodies write.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// One part from its boundary line to the CRLF after the content. That CRLF belongs to the next
// delimiter, so a body is made by joining parts and adding "--XyZ--".
std::string PartText(std::string_view disposition, std::string_view content,
                     std::string_view extra_header = "") {
  std::string s = "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n";
  if (!extra_header.empty()) s += std::string(extra_header) + "\r\n";
  return s + "\r\n" + std::string(content) + "\r\n";
}

TestRequest Upload(std::string body, size_t max_chunk = static_cast<size_t>(-1),
                   std::string_view type = kType) {
  TestRequest req = NewRequest("POST", "/upload", std::move(body), max_chunk);
  req.header.Set("Content-Type", type);
  return req;
}

// The count includes the descriptor that the directory iterator itself holds, so only the
// difference between two calls means anything. It needs /proc, hence Linux.
size_t OpenFds() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST(ParseMediaType, ReadsParameters) {
  struct Case {
    std::string in;
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    bool ok = true;
  };
  // Type and parameter names come out in lower case, which is why a=1 and A=2 clash. In a quoted
  // value \" becomes a quote, but the backslashes of a Windows path stay, and filename* wins over
  // a plain filename.
  const Case kCases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {"Multipart/Form-Data;Boundary=\"a b;c\"", "multipart/form-data", {{"boundary", "a b;c"}}},
      {"form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"",
       "form-data",
       {{"name", "f"}, {"filename", "C:\\dir\\a.txt"}}},
      {"form-data; name=\"q\\\"x\"", "form-data", {{"name", "q\"x"}}},
      {"form-data; filename=\"a.txt\"; filename*=UTF-8''%E5%A0%B1%E5%83%B9.xlsx",
       "form-data",
       {{"filename", "\xe5\xa0\xb1\xe5\x83\xb9.xlsx"}}},
      {"text/plain;", "text/plain", {}},
      {"", "", {}, false},
      {"text/", "", {}, false},
      {"text/plain; charset", "", {}, false},
      {"text/plain; a=1; A=2", "", {}, false},
      {"text/plain; a=\"unterminated", "", {}, false},
      {"text/plain x", "", {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<MediaType> mt = ParseMediaType(c.in);
    ASSERT_EQ(mt.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(mt.error(), kInvalidMediaType));
      // A failed result has no value, so the comparisons below must not be reached.
      continue;
    }
    EXPECT_EQ(mt->type, c.type);
    EXPECT_EQ(mt->params, c.params);
  }
}

TEST(ReadMultipartForm, ReadsFieldsAndFilesWhateverTheReadSizes) {
  // Five parts between a preamble and an epilogue. The last is an attachment, not form-data, so it
  // ends up without a name and only four are kept by default.
  const std::string body =
      "preamble to ignore\r\n" +
      PartText("form-data; name=\"title\"", "\xe5\xa0\xb1\xe5\x83\xb9 A") +
      PartText("form-data; name=\"empty\"", "") +
      // A delimiter string not followed by CRLF, "--" or padding is content.
      PartText("form-data; name=\"tricky\"", "a\r\n--XyZebra\r\n--Xy") +
      "--XyZ \t\r\n"  // transport padding
      "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\Users\\\\a\\\\q.csv\"\r\n"
      "Content-Type: text/csv\r\n"
      "X-Folded: one\r\n two\r\n"
      "\r\n"
      "x,y\r\n1,2\r\n"
      "\r\n" +
      PartText("attachment; name=\"ignored\"", "no form-data name") + "--XyZ--\r\nepilogue";
  // One byte at a time splits the delimiter at each of its positions, and 7 is the exact length of
  // "\r\n--XyZ".
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, static_cast<size_t>(-1)}) {
    SCOPED_TRACE(chunk);
    TestRequest req = Upload(body, chunk);
    Result<MultipartForm> form = ReadMultipartForm(req);
    ASSERT_TRUE(form.has_value()) << form.error().Message();
    ASSERT_EQ(form->parts.size(), 4u);
    EXPECT_EQ(form->Value("title"), "\xe5\xa0\xb1\xe5\x83\xb9 A");
    // An empty part has the value "", which must stay distinct from the nullopt of a missing one.
    EXPECT_EQ(form->Value("empty"), "");
    // "\r\n--XyZebra" matches the delimiter and is rejected by the byte after it; "\r\n--Xy" is
    // only the start of one, directly followed by the real thing.
    EXPECT_EQ(form->Value("tricky"), "a\r\n--XyZebra\r\n--Xy");
    EXPECT_EQ(form->Value("missing"), std::nullopt);
    const Part* file = form->Get("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(form->File("file"), file);
    // A value is no file, though its name matches.
    EXPECT_EQ(form->File("title"), nullptr);
    EXPECT_EQ(file->filename(), "q.csv");
    EXPECT_EQ(file->content_type(), "text/csv");
    EXPECT_EQ(file->header().Get("X-Folded"), "one two");
    EXPECT_EQ(file->data(), "x,y\r\n1,2\r\n");
    EXPECT_TRUE(file->in_memory());
  }
  // Kept when asked, for a form that refuses what it does not know.
  TestRequest req = Upload(body);
  Result<MultipartForm> form = ReadMultipartForm(req, {.keep_unnamed = true});
  ASSERT_TRUE(form.has_value()) << form.error().Message();
  ASSERT_EQ(form->parts.size(), 5u);
  // Parts keep their order in the body, so the unnamed one is the fifth.
  EXPECT_EQ(form->parts[4].name(), "");
  EXPECT_EQ(form->parts[4].data(), "no form-data name");
}

TEST(ReadMultipartForm, SpillsLargePartsToUnnamedFiles) {
  // mkdtemp replaces the X's in place, so it needs a writable string, and dir can be set only
  // after the call.
  std::string tmpl = (fs::temp_directory_path() / "multipart-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // One byte over the default memory_limit already. The replacement at index 1048576 below puts
  // eight bytes over the single last one, so the final size is 1048584.
  std::string big(1024 * 1024 + 1, '\0');
  // As 7 is odd, i * 7 % 256 runs through all 256 byte values, NUL included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  // Content full of CR, LF and dashes stresses the delimiter search across reads.
  for (size_t i = 0; i < big.size(); i += 4096) big.replace(i, 8, "\r\n--XyZ!");
  // Exactly at the default memory_limit, which must still stay in memory.
  std::string exact(1024 * 1024, 'e');
  size_t fds_before = OpenFds();
  {
    TestRequest req = Upload(PartText("form-data; name=\"big\"; filename=\"b.bin\"", big) +
                                 PartText("form-data; name=\"exact\"", exact) + "--XyZ--",
                             100000);
    MultipartOptions opts;
    opts.temp_dir = dir.string();
    Result<MultipartForm> form = ReadMultipartForm(req, opts);
    ASSERT_TRUE(form.has_value()) << form.error().Message();
    const Part* p = form->Get("big");
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->in_memory());
    EXPECT_EQ(p->size(), big.size());
    EXPECT_EQ(p->data(), "");
    Result<std::string> all = p->ReadAll(2 * 1024 * 1024);
    ASSERT_TRUE(all.has_value());
    // Compared inside EXPECT_TRUE so that a failure doesn't print both megabyte strings.
    EXPECT_TRUE(*all == big);
    EXPECT_TRUE(Is(p->ReadAll(1024).error(), kBodyTooLarge));
    // ReadAll has just read the same file to its end, so equal content here shows that a new
    // reader starts at the beginning again.
    std::unique_ptr<BodyReader> r = p->Open();
    std::string streamed;
    char buf[5000];
    for (;;) {
      Result<size_t> n = r->Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      streamed.append(buf, *n);
    }
    EXPECT_TRUE(streamed == big);
    EXPECT_TRUE(form->Get("exact")->in_memory());
    EXPECT_EQ(form->Get("exact")->size(), exact.size());
    // The spilled file has no name, so nothing is left to clean up even after a crash.
    EXPECT_TRUE(fs::is_empty(dir));
    // One more than before: only the big part holds a descriptor, and the reader r, still alive
    // here, adds none.
    EXPECT_EQ(OpenFds(), fds_before + 1);
  }
  // The form went out of scope with the block above, and its part closed the file.
  EXPECT_EQ(OpenFds(), fds_before);
  fs::remove_all(dir);
}

TEST(MultipartReader, StreamsAndSkipsUnreadContent) {
  TestRequest req = Upload(PartText("form-data; name=\"a\"", "0123456789") +
                           PartText("form-data; name=\"b\"", "second") + "--XyZ--");
  Result<MultipartReader> r = NewMultipartReader(req);
  ASSERT_TRUE(r.has_value());
  auto first = r->NextPart();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->name, "a");
  char buf[4];
  // Takes four of the ten bytes, so the next NextPart has to throw away the other six to find the
  // boundary.
  ASSERT_EQ(r->Read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "0123");
  auto second = r->NextPart();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->name, "b");
  std::string rest;
  // Six bytes through a buffer of four need more than one read, and only the 0 marks the end.
  for (;;) {
    Result<size_t> n = r->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    rest.append(buf, *n);
  }
  EXPECT_EQ(rest, "second");
  auto end = r->NextPart();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  // Reading after the final boundary gives 0 and not an error.
  EXPECT_EQ(r->Read(buf, sizeof buf), 0u);
}

// Serves the start of a body once, then fails each later read. The three content bytes are fewer
// than the 7-byte delimiter and can't be released yet, so the first content read asks for more and
// meets the error with a part already open.
class FailingReader : public BodyReader {
 public:
  explicit FailingReader(Error err = Error("connection reset")) : err_(std::move(err)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (served_) return Fail(err_);
    served_ = true;
    std::string_view start = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc";
    size_t k = std::min(n, start.size());
    std::copy_n(start.data(), k, buf);
    return k;
  }

 private:
  Error err_;
  bool served_ = false;
};

bool OfAnyKind(const Error& err) {
  return Is(err, kFormTooLarge) || Is(err, kFormUnreadable) || Is(err, kFormNotKept);
}

TEST(ReadMultipartForm, RefusesMalformedAndOversizedBodies) {
  const std::string ok_part = PartText("form-data; name=\"a\"", "abc");
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    // The exact sentinel, checked apart from the kind, since callers may match on either.
    Error want;
    Error kind;  // the one of the three kinds that want is
    MultipartOptions opts = {};
  };
  MultipartOptions two_parts;
  two_parts.max_parts = 2;
  MultipartOptions small_header;
  // In the header block case each line fits in 64 bytes by itself; only their sum goes over.
  small_header.max_part_header_bytes = 64;
  MultipartOptions small_part;
  small_part.max_part_bytes = 10;
  MultipartOptions small_total;
  // One ok_part has 56 bytes, so four and the final boundary make 231, over the limit, while three
  // would make 175.
  small_total.max_total_bytes = 200;
  const std::string std_type(kType);
  // A content type that doesn't parse counts as not multipart, whereas one that parses but lacks a
  // usable boundary gives kBadBoundary.
  const std::vector<Case> kCases = {
      {"not multipart", "application/json", ok_part + "--XyZ--", kNotMultipart, kFormUnreadable},
      {"bad content type", "multipart/form-data; boundary", ok_part + "--XyZ--", kNotMultipart,
       kFormUnreadable},
      {"no boundary", "multipart/form-data", ok_part + "--XyZ--", kBadBoundary, kFormUnreadable},
      {"empty boundary", "multipart/form-data; boundary=\"\"", ok_part, kBadBoundary,
       kFormUnreadable},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), ok_part,
       kBadBoundary, kFormUnreadable},
      {"boundary with bad byte", "multipart/form-data; boundary=\"a@b\"", ok_part, kBadBoundary,
       kFormUnreadable},
      {"empty body", std_type, "", kMalformedMultipart, kFormUnreadable},
      {"no boundary in body", std_type, "just text\r\nno parts", kMalformedMultipart,
       kFormUnreadable},
      {"missing final boundary", std_type, ok_part, kMalformedMultipart, kFormUnreadable},
      {"ends at a delimiter", std_type, ok_part + "--XyZ", kMalformedMultipart, kFormUnreadable},
      {"truncated content", std_type, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nab",
       kMalformedMultipart, kFormUnreadable},
      {"truncated header", std_type, "--XyZ\r\nContent-Disposition: form-da", kMalformedMultipart,
       kFormUnreadable},
      {"garbage after boundary", std_type, "--XyZ  x\r\n\r\nabc\r\n--XyZ--", kMalformedMultipart,
       kFormUnreadable},
      {"header without colon", std_type, "--XyZ\r\nnocolon\r\n\r\nabc\r\n--XyZ--",
       kMalformedMultipart, kFormUnreadable},
      {"header line too long", std_type,
       "--XyZ\r\nX-Long: " + std::string(100, 'h') + "\r\n\r\nabc\r\n--XyZ--", kPartHeaderTooLarge,
       kFormUnreadable, small_header},
      {"header block too large", std_type,
       "--XyZ\r\nA: " + std::string(30, 'a') + "\r\nB: " + std::string(30, 'b') +
           "\r\n\r\nabc\r\n--XyZ--",
       kPartHeaderTooLarge, kFormUnreadable, small_header},
      {"header never ends", std_type, "--XyZ\r\nA: " + std::string(200000, 'a'),
       kPartHeaderTooLarge, kFormUnreadable},
      {"too many parts", std_type, ok_part + ok_part + ok_part + "--XyZ--", kTooManyParts,
       kFormUnreadable, two_parts},
      {"part too large", std_type,
       PartText("form-data; name=\"a\"", std::string(11, 'x')) + "--XyZ--", kPartTooLarge,
       kFormTooLarge, small_part},
      {"body too large", std_type, ok_part + ok_part + ok_part + ok_part + "--XyZ--",
       kMultipartTooLarge, kFormTooLarge, small_total},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Reads of three bytes are shorter than the delimiter and split it each time; the error must
    // be the same as for a body read in large pieces.
    for (size_t chunk : {size_t{3}, static_cast<size_t>(-1)}) {
      TestRequest req = Upload(c.body, chunk, c.type);
      Result<MultipartForm> form = ReadMultipartForm(req, c.opts);
      ASSERT_FALSE(form.has_value());
      EXPECT_TRUE(Is(form.error(), c.want)) << form.error().Message();
      // All three kinds are compared, so an error that also carried a second kind would fail.
      for (const Error* kind : {&kFormTooLarge, &kFormUnreadable, &kFormNotKept}) {
        EXPECT_EQ(Is(form.error(), *kind), Is(c.kind, *kind)) << form.error().Message();
      }
    }
  }

  // A body of unknown length is held to the total too, while it streams.
  TestRequest chunked = Upload(ok_part + ok_part + ok_part + ok_part + "--XyZ--", 16);
  // Without a declared length the early check in NewMultipartReader doesn't apply, so the limit
  // has to be found by counting in Fill.
  chunked.content_length = -1;
  Result<MultipartForm> form = ReadMultipartForm(chunked, small_total);
  ASSERT_FALSE(form.has_value());
  EXPECT_TRUE(Is(form.error(), kMultipartTooLarge));
  EXPECT_TRUE(Is(form.error(), kFormTooLarge));

  // A failure of the body itself is no fault of the form, unless the body broke its cap.
  TestRequest broken = Upload("");
  // The request holds only a pointer to the reader, so the reader must live until the form has
  // been read.
  FailingReader failing;
  broken.body = &failing;
  broken.content_length = -1;
  form = ReadMultipartForm(broken);
  ASSERT_FALSE(form.has_value());
  EXPECT_NE(form.error().Message().find("connection reset"), std::string::npos);
  // The form reader passes the failure on with its text but adds no kind, so a handler can tell it
  // from a bad form.
  EXPECT_FALSE(OfAnyKind(form.error())) << form.error().Message();

  TestRequest capped = Upload("");
  // Takes the same path as the broken body, but the sentinel must be recognised through the
  // wrapping that Fill adds and gain the kind for size.
  FailingReader over_cap(kBodyTooLarge);
  capped.body = &over_cap;
  capped.content_length = -1;
  form = ReadMultipartForm(capped);
  ASSERT_FALSE(form.has_value());
  EXPECT_TRUE(Is(form.error(), kBodyTooLarge));
  EXPECT_TRUE(Is(form.error(), kFormTooLarge));
  EXPECT_FALSE(Is(form.error(), kFormUnreadable));
}

TEST(ReadMultipartForm, APartThatCannotBeKeptIsTheServersFault) {
  std::string tmpl = (fs::temp_directory_path() / "multipart-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Twice the default memory_limit, so this part must go to a file, while the small one before it
  // needs none.
  const std::string big(2 * 1024 * 1024, 'b');
  const std::string body = PartText("form-data; name=\"small\"", "s") +
                           PartText("form-data; name=\"big\"; filename=\"b.bin\"", big) + "--XyZ--";
  struct Case {
    std::string name;
    std::string temp_dir;
    std::uint64_t file_size_limit;  // 0: none
    std::string says;
  };
  // The first case fails when the file is made, as the folder doesn't exist, and the second while
  // it is written. The expected texts are the system's own error strings, so they must survive the
  // wrapping.
  const Case kCases[] = {
      {"no folder for the file", tmpl + "/missing", 0, "No such file or directory"},
      {"the disk refuses the write", tmpl, 64 * 1024, "File too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<MultipartForm> form;
    {
      // The limit lives only in this inner scope and is gone before the checks below run; form is
      // declared outside so that it outlasts it.
      std::optional<FileSizeLimit> limit;
      if (c.file_size_limit > 0) limit.emplace(c.file_size_limit);
      TestRequest req = Upload(body);
      form = ReadMultipartForm(req, {.temp_dir = c.temp_dir});
    }
    ASSERT_FALSE(form.has_value());
    EXPECT_TRUE(Is(form.error(), kFormNotKept)) << form.error().Message();
    // Neither of the other kinds may match, or a handler could blame the client for a failure of
    // the server.
    EXPECT_FALSE(Is(form.error(), kFormTooLarge));
    EXPECT_FALSE(Is(form.error(), kFormUnreadable));
    EXPECT_NE(form.error().Message().find(c.says), std::string::npos) << form.error().Message();
  }
  // Under the same limit, a form whose parts all stay in memory reads as ever.
  {
    // The value of 200,000 bytes is larger than the file limit but below the default memory_limit,
    // so no file is written and the limit can't matter.
    FileSizeLimit limit(64 * 1024);
    TestRequest req =
        Upload(PartText("form-data; name=\"small\"", std::string(200'000, 's')) + "--XyZ--");
    Result<MultipartForm> form = ReadMultipartForm(req, {.temp_dir = tmpl});
    ASSERT_TRUE(form.has_value()) << form.error().Message();
    EXPECT_EQ(form->Get("small")->size(), 200'000u);
  }
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace base::http
