// Progressive SAX parsers: steps, attributes, error counts, files, and the
// safety of the configuration (no external entity, bounded expansion).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kor5_xml.h"
#include "kor5_xml_sax.h"
#include "test_support.h"

namespace {

// What a progressive parse delivered: the start tags in order, the value of
// attribute `attr` of each (or "-" when absent), the error count.
struct Trace {
  bool started = false;
  std::vector<std::string> tags;
  std::vector<std::string> values;
  int steps = 0;
  int errors = 0;
  std::string first_error;
};

template <class P>
void drain(P& p, const char* attr, Trace& t) {
  char* tag = nullptr;
  // Bounded: no test document needs more than a few thousand steps.
  while (t.steps < 100000 && p.parse(&tag, nullptr) == 0) {
    ++t.steps;
    if (tag == nullptr) continue;
    t.tags.push_back(tag);
    char* v = nullptr;
    t.values.push_back(p.get_attr(attr, &v) == 0 ? std::string(v) : std::string("-"));
  }
  t.errors = p.get_error_counter();
  t.first_error = p.get_first_error();
}

Trace parse_text(const std::string& doc, const char* attr = "v") {
  Trace t;
  SAX_Memory_Parser p(doc.c_str());
  EXPECT_TRUE(p.init_ok());
  t.started = !p.start();
  if (t.started) drain(p, attr, t);
  t.errors = p.get_error_counter();
  return t;
}

Trace parse_file(const std::string& path, const char* attr = "v") {
  Trace t;
  SAX_File_Parser p;
  EXPECT_TRUE(p.init_ok());
  t.started = !p.start(path.c_str());
  if (t.started) drain(p, attr, t);
  t.errors = p.get_error_counter();
  return t;
}

TEST(SaxMemoryParser, DeliversStartTagsInOrderWithTheirAttributes) {
  Trace t = parse_text(
      "<?xml version=\"1.0\"?>\n<R v=\"root\">\n<A v=\"1\"/>\n<B w=\"2\"></B>\n<C "
      "v=\"\"/>\n</R>\n");
  ASSERT_TRUE(t.started);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"R", "A", "B", "C"}));
  EXPECT_EQ(t.values, (std::vector<std::string>{"root", "1", "-", ""}));
  EXPECT_EQ(t.errors, 0);
  // Steps without a start tag (text, end tags) come with a null tag.
  EXPECT_GT(t.steps, 4);
}

TEST(SaxMemoryParser, AttributeOfLastDeliveredElementOnly) {
  SAX_Memory_Parser p("<R><A a=\"1\" b=\"2\"/>text</R>");
  ASSERT_TRUE(p.init_ok());
  char* v = nullptr;
  EXPECT_NE(p.get_attr("a", &v), 0);  // nothing delivered yet
  ASSERT_FALSE(p.start());
  char* tag = nullptr;
  std::string last;
  while (p.parse(&tag, nullptr) == 0) {
    if (tag != nullptr) last = tag;
    if (last == "A") {
      ASSERT_EQ(p.get_attr("b", &v), 0);
      EXPECT_STREQ(v, "2");
      ASSERT_EQ(p.get_attr("a", &v), 0);
      EXPECT_STREQ(v, "1");
      EXPECT_NE(p.get_attr("A", &v), 0);  // names are case-sensitive
    }
  }
  EXPECT_EQ(last, "A");
  // After the end the parser keeps reporting the end.
  EXPECT_NE(p.parse(&tag, nullptr), 0);
  EXPECT_EQ(tag, nullptr);
}

struct BadDoc {
  const char* name;
  const char* doc;
  int starts;  // parseFirst gets through the prolog: 1 yes, 0 no, -1 either
};

class SaxErrors : public ::testing::TestWithParam<BadDoc> {};

TEST_P(SaxErrors, AreCountedAndEndTheParse) {
  Trace t = parse_text(GetParam().doc);
  if (GetParam().starts >= 0) {
    EXPECT_EQ(t.started, GetParam().starts == 1);
  }
  EXPECT_GE(t.errors, 1) << GetParam().name;
  EXPECT_LT(t.steps, 20);
}

INSTANTIATE_TEST_SUITE_P(Cases, SaxErrors,
                         ::testing::Values(BadDoc{"empty", "", 0}, BadDoc{"not_xml", "hello", 0},
                                           BadDoc{"unclosed", "<R><A v=\"1\"/>", 1},
                                           BadDoc{"mismatch", "<R><A></B></R>", 1},
                                           BadDoc{"raw_lt_in_attr", "<R><A v=\"a<b\"/></R>", 1},
                                           BadDoc{"two_roots", "<R/><S/>", 1},
                                           BadDoc{"bad_utf8", "<R><A v=\"\xff\xfe\"/></R>", -1}),
                         [](const ::testing::TestParamInfo<BadDoc>& i) {
                           return std::string(i.param.name);
                         });

TEST(SaxMemoryParser, NullTextFailsToInitialise) {
  SAX_Memory_Parser p(nullptr);
  EXPECT_FALSE(p.init_ok());
  EXPECT_TRUE(p.start());
  char* tag = reinterpret_cast<char*>(1);
  EXPECT_NE(p.parse(&tag, nullptr), 0);
  EXPECT_EQ(tag, nullptr);
}

TEST(SaxMemoryParser, EscapedValuesComeBackAsWritten) {
  const std::vector<std::string> values = {"plain",
                                           "a&b<c>d\"e'f",
                                           "tab\tline\nret\r",
                                           "\"/><ConfFile file=\"x\"/><X a=\"",
                                           "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                           "  two  blanks  ",
                                           ""};
  std::string doc = "<R>";
  for (const std::string& v : values) {
    doc += "<A v=\"";
    xml_append_attr_value(doc, v.c_str());
    doc += "\"/>";
  }
  doc += "</R>";
  Trace t = parse_text(doc);
  ASSERT_EQ(t.errors, 0) << t.first_error;
  ASSERT_EQ(t.tags.size(), values.size() + 1);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(t.values[i + 1], values[i]);
}

TEST(SaxFileParser, ReadsAFileAndFailsOnAMissingOne) {
  aftest::TempDir dir;
  std::string path = dir.write("doc.xml", "<R><A v=\"from file\"/></R>");
  Trace t = parse_file(path);
  ASSERT_TRUE(t.started);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"R", "A"}));
  EXPECT_EQ(t.values[1], "from file");
  EXPECT_EQ(t.errors, 0);

  Trace missing = parse_file(dir.file("nope.xml"));
  EXPECT_FALSE(missing.started);

  SAX_File_Parser p;
  EXPECT_TRUE(p.start(nullptr));
}

// Runs `fn` on its own thread. Should it still run after a bound far above
// any parse of a small file, the parse is taken to wait in the open of the
// FIFO `fifo`: a writer comes and goes until the reader sees the end of it
// and ends, and false is returned.
bool ends_by_itself(const std::string& fifo, const std::function<void()>& fn) {
  std::future<void> done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::milliseconds(aftest::kWaitMs)) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  return false;
}

TEST(SaxFileParser, RefusesWhatIsNotARegularFile) {
  aftest::TempDir dir;
  const std::string fifo = dir.file("pipe.xml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir.file("sub.xml");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  // A link to the FIFO is refused like the FIFO itself.
  const std::string link = dir.file("link.xml");
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  std::vector<std::string> paths = {fifo, sub, link};
  // An endless device, where the machine has one.
  struct stat sb;
  if (stat("/dev/zero", &sb) == 0 && S_ISCHR(sb.st_mode)) paths.push_back("/dev/zero");

  for (const std::string& path : paths) {
    bool started = true;
    int errors = 0;
    std::string first;
    const bool ended = ends_by_itself(fifo, [&] {
      SAX_File_Parser p;
      started = !p.start(path.c_str());
      char* tag = nullptr;
      EXPECT_NE(p.parse(&tag, nullptr), 0) << path;
      errors = p.get_error_counter();
      first = p.get_first_error();
    });
    EXPECT_TRUE(ended) << path;
    EXPECT_FALSE(started) << path;
    EXPECT_EQ(errors, 1) << path;
    EXPECT_EQ(first, "not a regular file") << path;
  }
  // A regular file beside them still reads.
  Trace t = parse_file(dir.write("doc.xml", "<R><A v=\"1\"/></R>"));
  EXPECT_TRUE(t.started);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"R", "A"}));
}

// --- safety ---

// The file holds markup: were it ever read into the document, a "Leak"
// element or its secret would be delivered.
const char kSecret[] = "<Leak v=\"SECRET-7d1f\"/>SECRET-7d1f";

bool leaked(const Trace& t) {
  for (const std::string& s : t.tags)
    if (s == "Leak") return true;
  for (const std::string& s : t.values)
    if (s.find("SECRET") != std::string::npos) return true;
  return false;
}

class ExternalEntities : public ::testing::TestWithParam<const char*> {};

TEST_P(ExternalEntities, AreNeverRead) {
  aftest::TempDir dir;
  const std::string secret = dir.write("secret.xml", kSecret);
  std::string doc = GetParam();
  for (size_t at; (at = doc.find("@F@")) != std::string::npos;) doc.replace(at, 3, secret);
  Trace t = parse_text(doc);
  EXPECT_TRUE(t.started);
  EXPECT_FALSE(leaked(t));
  EXPECT_EQ(t.errors, 0) << t.first_error;
  ASSERT_GE(t.tags.size(), 2u);
  EXPECT_EQ(t.tags[1], "A");
  EXPECT_EQ(t.values[1], "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExternalEntities,
    ::testing::Values(
        // A general entity in content.
        "<?xml version=\"1.0\"?><!DOCTYPE R [<!ENTITY x SYSTEM \"file://@F@\">]>"
        "<R><A v=\"ok\"/>&x;</R>",
        // A plain path as system id.
        "<!DOCTYPE R [<!ENTITY x SYSTEM \"@F@\">]><R><A v=\"ok\"/>&x;</R>",
        // An external parameter entity in the internal subset.
        "<!DOCTYPE R [<!ENTITY % p SYSTEM \"@F@\"> %p;]><R><A v=\"ok\"/></R>",
        // An external DTD.
        "<!DOCTYPE R SYSTEM \"@F@\"><R><A v=\"ok\"/></R>"));

std::string billion_laughs() {
  std::string d = "<?xml version=\"1.0\"?><!DOCTYPE R [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    d += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) d += "&l" + std::to_string(i - 1) + ";";
    d += "\">";
  }
  return d + "]><R><A v=\"&l9;\"/>&l9;</R>";
}

long max_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(EntityExpansion, BillionLaughsFailsAtTheLimitWithBoundedMemory) {
  const long before = max_rss_kb();
  Trace t = parse_text(billion_laughs());
  EXPECT_GE(t.errors, 1);
  EXPECT_NE(t.first_error.find("entity expansions"), std::string::npos) << t.first_error;
  // Stopped within the first element, long before 10^9 expansions.
  EXPECT_LT(t.steps, 5);
  EXPECT_LT(max_rss_kb() - before, 64 * 1024);
}

TEST(EntityExpansion, InternalEntitiesAndPredefinedReferencesStillWork) {
  std::string many = "<R><A v=\"";
  for (int i = 0; i < 2000; ++i) many += "&amp;&#9;";
  many += "\"/></R>";
  Trace t = parse_text(many);
  ASSERT_EQ(t.errors, 0) << t.first_error;
  EXPECT_EQ(t.values[1].size(), 4000u);

  Trace e = parse_text("<!DOCTYPE R [<!ENTITY e \"E\">]><R><A v=\"&e;-&e;\"/></R>");
  ASSERT_EQ(e.errors, 0) << e.first_error;
  EXPECT_EQ(e.values[1], "E-E");
}

TEST(XmlPlatform, EachParserHoldsThePlatformForItsLife) {
  const int base = kor5_xml_platform_users();
  {
    SAX_Memory_Parser a("<R/>");
    EXPECT_EQ(kor5_xml_platform_users(), base + 1);
    {
      SAX_File_Parser b;
      EXPECT_EQ(kor5_xml_platform_users(), base + 2);
    }
    EXPECT_EQ(kor5_xml_platform_users(), base + 1);
  }
  EXPECT_EQ(kor5_xml_platform_users(), base);
}

}  // namespace
