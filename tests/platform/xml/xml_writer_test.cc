// Tag writers and the attribute escaper.
#include <gtest/gtest.h>

#include <string>

#include "kor5_xml.h"

namespace {

// Pins the exact text that the tag writers, the XML header and the attribute escaper append to a
// string. Except for the header test, the string already holds text, so a writer that replaced the
// contents would fail.
TEST(TagWriters, AppendExactTagsToWhatTheStringHolds) {
  std::string s = "pre";
  START_TAGN(s, "DAQREQ");
  END_TAGN(s, "DAQREQ");
  // Unlike the N forms above, these add no newline, so the expected text ends directly after the
  // closing tag.
  START_TAG(s, "A");
  END_TAG(s, "A");
  EXPECT_EQ(s, "pre<DAQREQ>\n</DAQREQ>\n<A></A>");
}

TEST(TagWriters, HeaderIsOneDeclarationLine) {
  std::string s;
  set_xml_header(s);
  EXPECT_EQ(s, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
}

struct EscapeCase {
  const char* in;
  const char* out;
};

class AttrEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(AttrEscape, GivesExactText) {
  // Stands for a half-written attribute; the escaper adds only the value, and the closing quote is
  // left to the caller.
  std::string s = "x=\"";
  xml_append_attr_value(s, GetParam().in);
  EXPECT_EQ(s, std::string("x=\"") + GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttrEscape,
    ::testing::Values(EscapeCase{"", ""}, EscapeCase{"plain/name_1:2", "plain/name_1:2"},
                      EscapeCase{"a&b", "a&amp;b"}, EscapeCase{"<>", "&lt;&gt;"},
                      EscapeCase{"say \"hi\"", "say &quot;hi&quot;"},
                      EscapeCase{"it's", "it's"},  // values are double-quoted
                      EscapeCase{"t\tl\nc\r", "t&#9;l&#10;c&#13;"},
                      EscapeCase{"&amp;", "&amp;amp;"},  // already escaped text stays text
                      EscapeCase{"\xc3\xa9\x7f", "\xc3\xa9\x7f"},
                      EscapeCase{"\"/><ConfFile file=\"/etc/passwd",
                                 "&quot;/&gt;&lt;ConfFile file=&quot;/etc/passwd"}));

TEST(AttrEscapeNull, NullAppendsNothing) {
  std::string s = "keep";
  xml_append_attr_value(s, nullptr);
  EXPECT_EQ(s, "keep");
}

}  // namespace
