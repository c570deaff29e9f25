/*
 * Tests the XML reader and writer, separately and against each other. Most reader cases run
 * through Trace, which flattens a document's events, or its refusal, into one string, so a table
 * row needs little more than a document and the expected text. Writer cases compare exact bytes,
 * read written documents back, and check that misuse leaves Finish without a result. The tables
 * are walked under SCOPED_TRACE, so a failure names its row.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/xml/reader.h"
#include "base/xml/writer.h"

namespace base::xml {
namespace {

// The events of a whole document in one line: <{ns}name@depth attr=value> text </name>, or the
// error text.
std::string Trace(std::string_view doc, Limits limits = {}, Options options = {}) {
  auto reader = Reader::Open(doc, limits, options);
  // A document can be refused here already, for example for its DOCTYPE, or later in Next; both
  // paths give the same "error: " form.
  if (!reader) return "error: " + reader.error().Message();
  std::string out;
  for (;;) {
    auto more = reader->Next();
    if (!more) {
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
      // return a string.
      EXPECT_TRUE(Is(more.error(), kMalformed)) << more.error().Message();
      return "error: " + more.error().Message();
    }
    if (!*more) return out;
    switch (reader->event()) {
      case Event::kStart:
        out += "<";
        if (!reader->namespace_uri().empty()) {
          out += "{" + std::string(reader->namespace_uri()) + "}";
        }
        out += std::string(reader->local_name()) + "@" + std::to_string(reader->depth());
        // An attribute p:k="1" with p bound to urn:p prints as " {urn:p}k=1"; one without a
        // namespace prints its bare name.
        for (const Attribute& a : reader->attributes()) {
          out += " ";
          if (!a.namespace_uri.empty()) out += "{" + std::string(a.namespace_uri) + "}";
          out += std::string(a.local_name) + "=" + std::string(a.value);
        }
        out += ">";
        break;
      case Event::kText:
        // The depth follows the text, so "hi@1" is text directly inside the root.
        out += std::string(reader->text()) + "@" + std::to_string(reader->depth());
        break;
      case Event::kEnd:
        out +=
            "</" + std::string(reader->local_name()) + "@" + std::to_string(reader->depth()) + ">";
        break;
    }
  }
}

// Gives depth elements, each inside the one before: Nested(2) is "<a><a></a></a>". Its depth and
// its element count are therefore the same number.
std::string Nested(int depth) {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += "<a>";
  for (int i = 0; i < depth; ++i) doc += "</a>";
  return doc;
}

// The prefix shows that the error carries kMalformed, and why picks out the reason, so a document
// refused for a different cause does not pass.
bool Refused(const std::string& trace, std::string_view why) {
  return trace.starts_with("error: malformed xml: ") && trace.find(why) != std::string::npos;
}

// Each level names the one below it ten times, so &lol9; would stand for 10^9 copies of "lol",
// which is 3,000,000,000 characters from less than a kilobyte of input.
constexpr std::string_view kBillionLaughs = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [
 <!ENTITY lol "lol">
 <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
 <!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">
 <!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">
 <!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">
 <!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">
 <!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">
 <!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">
]>
<lolz>&lol9;</lolz>)";

TEST(Reader, EventsOfAcceptedDocuments) {
  struct Case {
    std::string name;
    std::string doc;
    std::string trace;
    Options options{};
  };
  // In the first row the declarations come out as attributes: the prefixed one under the namespace
  // "xmlns", the default one without a namespace, and both ahead of k, which the document puts
  // first. There xmlns="" on c cancels the default namespace, so c prints without one. In the last
  // row the reference &#10; stays a line feed while the raw tab becomes a space.
  const Case kCases[] = {
      {"declarations reported when asked, before the other attributes",
       R"(<p:r k="2" xmlns:p="urn:p" xmlns="urn:d"><c xmlns=""/></p:r>)",
       "<{urn:p}r@1 {xmlns}p=urn:p xmlns=urn:d k=2><c@2 xmlns=></c@2></r@1>",
       {.namespace_declarations = true}},
      {"attributes, text, empty element", R"(<r a="1" b='x &amp; y'>hi<e/><f k="v"></f></r>)",
       "<r@1 a=1 b=x & y>hi@1<e@2></e@2><f@2 k=v></f@2></r@1>"},
      {"namespaces resolved, declarations are no attributes",
       R"(<p:r xmlns:p="urn:p" xmlns="urn:d" p:k="1" k="2"><c/></p:r>)",
       "<{urn:p}r@1 {urn:p}k=1 k=2><{urn:d}c@2></c@2></r@1>"},
      {"references and CDATA resolved", "<r>&lt;&#x4E2D;&#25991;&gt;<![CDATA[<&>]]></r>",
       "<r@1><中文><&>@1</r@1>"},
      {"declaration, BOM, comments and instructions pass",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding='utf-8'?>\n<!-- c --><?pi x?>\n<r><!--x-->t</r>",
       "<r@1>t@1</r@1>"},
      {"attribute value normalised", "<r a=\"x&#10;y\tz\"/>", "<r@1 a=x\ny z></r@1>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Trace(c.doc, {}, c.options), c.trace);
  }
  // 256 open elements are exactly the default limit; the refusal table below holds the other side
  // with 257.
  const std::string deepest = Trace(Nested(256));
  EXPECT_NE(deepest.find("<a@255><a@256></a@256></a@255>"), std::string::npos) << deepest;
}

TEST(Reader, RefusesWhatAHostileFileCouldUse) {
  struct Case {
    std::string name;
    std::string doc;
    std::string why;  // part of the message
    Limits limits = {};
  };
  // Strings with zero bytes pass their length, because construction from a plain literal would
  // stop at the first zero. In them "\0001" is a zero byte followed by the digit 1, as an octal
  // escape takes at most three digits. In the row with too many elements the root counts as well:
  // r, a, b and c make 4 against a limit of 3.
  const Case kCases[] = {
      {"billion laughs", std::string(kBillionLaughs), "document type"},
      {"external DTD", R"(<!DOCTYPE r SYSTEM "http://127.0.0.1:1/r.dtd"><r/>)", "document type"},
      {"DOCTYPE after a comment and an instruction",
       "<?xml version='1.0'?><!-- x --><?pi?> <!DOCTYPE r [<!ENTITY e SYSTEM "
       "\"file:///etc/passwd\">]><r>&e;</r>",
       "document type"},
      {"undeclared entity", "<r>&e;</r>", "line 1"},
      {"another declared encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>",
       "ISO-8859-1"},
      {"UTF-16 with its byte-order mark", std::string("\xFF\xFE<\0r\0/\0>\0", 10), "line"},
      {"UTF-16 without a byte-order mark",
       std::string(
           "<\0?\0x\0m\0l\0 \0v\0e\0r\0s\0i\0o\0n\0=\0'\0001\0.\0000\0'\0?\0>\0<\0r\0/\0>\0", 50),
       "line"},
      {"UTF-16BE root", std::string("\0<\0r\0/\0>", 8), "line"},
      {"UCS-4", std::string("\0\0\0<\0\0\0r\0\0\0/\0\0\0>", 16), "line"},
      {"invalid UTF-8 in text", "<r>\xC3\x28</r>", "line 1"},
      {"two bytes of a byte-order mark", "\xEF\xBB<r/>", "line 1"},
      {"too deep", Nested(257), "deeper than 256"},
      {"too deep for a lower limit", Nested(4), "deeper than 3", Limits{.max_depth = 3}},
      {"too many elements", "<r><a/><b/><c/></r>", "more than 3 elements",
       Limits{.max_elements = 3}},
      {"mismatched end tag", "<r><a></b></r>", "line 1"},
      {"text after the root", "<r/>x", "line 1"},
      {"second root", "<r/><r/>", "line 1"},
      {"no root", "  ", "line"},
      {"unterminated", "<r><a>", "line"},
      {"duplicate attribute", "<r a='1' a='2'/>", "line 1"},
      {"unbound prefix", "<p:r/>", "line 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string trace = Trace(c.doc, c.limits);
    EXPECT_TRUE(Refused(trace, c.why)) << trace;
  }
}

TEST(Reader, KeepsFailingAfterARefusal) {
  // Nothing is wrong in the prolog, so Open succeeds and the mismatched end tag shows up only in
  // Next.
  auto reader = Reader::Open("<r><a></b></r>", {});
  ASSERT_TRUE(reader);
  Result<bool> more;
  // Stops at an error or at the end. The ASSERT below tells them apart, since the end would leave
  // a result that holds false rather than an error.
  do more = reader->Next();
  while (more && *more);
  ASSERT_FALSE(more);
  EXPECT_FALSE(reader->Next());
}

TEST(Writer, WritesTheFixedForm) {
  Writer w;
  w.Start("root");
  w.Attribute("xmlns", "urn:x");
  w.Attribute("empty", "");
  w.Start("list");
  w.Attribute("n", "1");
  w.Start("item");
  w.Text("a & b <c> \"d\"");
  w.End();
  w.Start("none");
  w.End();
  w.Start("blank");
  // An empty text marks the element as holding text but adds no characters, so the bytes have the
  // same form as for the element above, which got no Text call.
  w.Text("");
  w.End();
  w.End();
  w.End();
  auto doc = w.Finish();
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<root xmlns=\"urn:x\" empty=\"\">\n"
            "  <list n=\"1\">\n"
            "    <item>a &amp; b &lt;c&gt; \"d\"</item>\n"
            "    <none></none>\n"
            "    <blank></blank>\n"
            "  </list>\n"
            "</root>\n");
}

TEST(Writer, TextsAndValuesReadBackUnchanged) {
  struct Case {
    std::string in;
    std::string read;
  };
  // Written raw, the tab and line breaks of the second row would come back as spaces in the
  // attribute, and "\r\n" in the text as one line feed. The row with a zero byte passes its
  // length, 9, to keep what follows the zero. In the row after it, \xC3 opens a two-byte sequence
  // that \x28 cannot continue, so one byte is replaced and "(" stays.
  const Case kCases[] = {
      {"plain 中文", "plain 中文"},
      {" a\tb\nc\r\nd ", " a\tb\nc\r\nd "},
      {"<&>\"'", "<&>\"'"},
      {"]]>", "]]>"},
      {std::string("nul\0bell\x07", 9), "nul\uFFFDbell\uFFFD"},
      {"bad \xC3\x28 byte", "bad \uFFFD( byte"},
      {"\xEF\xBF\xBE", "\uFFFD"},  // U+FFFE is not an XML character
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.read);
    Writer w;
    w.Start("r");
    w.Attribute("a", c.in);
    w.Start("t");
    w.Text(c.in);
    w.End();
    w.End();
    auto doc = w.Finish();
    ASSERT_TRUE(doc);
    auto reader = Reader::Open(*doc, {});
    ASSERT_TRUE(reader);
    std::string attribute, text;
    for (;;) {
      auto more = reader->Next();
      ASSERT_TRUE(more) << more.error().Message() << "\n" << *doc;
      if (!*more) break;
      if (reader->event() == Event::kStart && reader->local_name() == "r") {
        // Copied into a string, because the view ends with the next call of Next.
        attribute = std::string(reader->attributes()[0].value);
      }
      // The writer's indentation reads back as text of r at depth 1, so only text at depth 2,
      // inside t, is compared. Appending keeps the check right even if it arrives in several
      // events.
      if (reader->event() == Event::kText && reader->depth() == 2) text += reader->text();
    }
    EXPECT_EQ(attribute, c.read);
    EXPECT_EQ(text, c.read);
  }
}

TEST(Writer, RefusesMisuse) {
  struct Case {
    std::string name;
    void (*calls)(Writer&);
  };
  // The End calls after a misuse balance the tree, so Finish cannot fail merely because an element
  // was left open. The writer ignores them, as it already holds its first error.
  const Case kCases[] = {
      {"no root", [](Writer&) {}},
      {"left open", [](Writer& w) { w.Start("r"); }},
      {"bad element name",
       [](Writer& w) {
         w.Start("a b");
         w.End();
       }},
      {"bad attribute name",
       [](Writer& w) {
         w.Start("r");
         w.Attribute("1a", "");
         w.End();
       }},
      {"attribute after content",
       [](Writer& w) {
         w.Start("r");
         w.Text("x");
         w.Attribute("a", "");
         w.End();
       }},
      {"element beside text",
       [](Writer& w) {
         w.Start("r");
         w.Text("x");
         w.Start("c");
         w.End();
         w.End();
       }},
      {"text beside elements",
       [](Writer& w) {
         w.Start("r");
         w.Start("c");
         w.End();
         w.Text("x");
         w.End();
       }},
      {"second root",
       [](Writer& w) {
         w.Start("r");
         w.End();
         w.Start("r");
         w.End();
       }},
      {"end without start", [](Writer& w) { w.End(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.calls(w);
    EXPECT_FALSE(w.Finish());
  }
}

}  // namespace
}  // namespace base::xml
