// Parser objects that live at the same time on one thread share one Xerces
// reader: each document still reads exactly as with a reader of its own,
// a reader that failed is not handed on, and no reader outlives the last
// parser object. The readers of a thread take their memory from that
// thread's cache.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kor5_xml.h"
#include "kor5_xml_sax.h"

namespace {

// The start tags of a document and the "v" of each ("-" when absent).
struct Read {
  bool started = false;
  std::vector<std::string> seen;
  int errors = 0;
};

// Reads `doc` with a parser object of its own, to the end or for at most
// `steps` steps.
Read read_doc(const std::string& doc, int steps = 100000) {
  Read r;
  SAX_Memory_Parser p(doc.c_str());
  EXPECT_TRUE(p.init_ok());
  r.started = !p.start();
  char* tag = nullptr;
  for (int i = 0; r.started && i < steps && p.parse(&tag, nullptr) == 0; ++i) {
    if (tag == nullptr) continue;
    char* v = nullptr;
    r.seen.push_back(std::string(tag) + "=" + (p.get_attr("v", &v) == 0 ? v : "-"));
  }
  r.errors = p.get_error_counter();
  return r;
}

const char kGood[] = "<R v=\"r\"><A v=\"1\" w=\"x\"/><B/><C w=\"y\" v=\"3\"/></R>";
const std::vector<std::string> kGoodSeen = {"R=r", "A=1", "B=-", "C=3"};

// A document whose one value expands `n` internal entity references.
std::string expanding(int n) {
  std::string d = "<!DOCTYPE R [<!ENTITY e \"E\">]><R><A v=\"";
  for (int i = 0; i < n; ++i) d += "&e;";
  return d + "\"/></R>";
}

TEST(SharedReader, NestedParsersMakeOneReaderAndEachReadsItsOwnDocument) {
  const long before = kor5_xml_readers_made();
  SAX_Memory_Parser outer(kGood);
  ASSERT_TRUE(outer.init_ok());
  for (int i = 0; i < 3; ++i) {
    const Read inner = read_doc("<S v=\"s" + std::to_string(i) + "\"/>");
    EXPECT_EQ(inner.seen, std::vector<std::string>{"S=s" + std::to_string(i)});
    EXPECT_EQ(inner.errors, 0);
  }
  ASSERT_FALSE(outer.start());
  std::vector<std::string> seen;
  char* tag = nullptr;
  char* v = nullptr;
  while (outer.parse(&tag, nullptr) == 0)
    if (tag != nullptr)
      seen.push_back(std::string(tag) + "=" + (outer.get_attr("v", &v) == 0 ? v : "-"));
  EXPECT_EQ(seen, kGoodSeen);
  EXPECT_EQ(outer.get_error_counter(), 0);
  EXPECT_EQ(kor5_xml_readers_made() - before, 1);
}

TEST(SharedReader, NothingOutlivesTheLastParserObject) {
  const long before = kor5_xml_readers_made();
  EXPECT_EQ(read_doc(kGood).seen, kGoodSeen);
  EXPECT_EQ(read_doc(kGood).seen, kGoodSeen);
  EXPECT_EQ(kor5_xml_readers_made() - before, 2);
}

TEST(SharedReader, ParserLeftInTheMiddleHandsOnAReaderThatStartsAfresh) {
  SAX_Memory_Parser outer("<R/>");
  const Read cut = read_doc(kGood, 2);
  EXPECT_EQ(cut.seen, (std::vector<std::string>{"R=r", "A=1"}));
  const long before = kor5_xml_readers_made();
  const Read next = read_doc("<T v=\"t\"><U v=\"u\"/></T>");
  EXPECT_EQ(next.seen, (std::vector<std::string>{"T=t", "U=u"}));
  EXPECT_EQ(next.errors, 0);
  EXPECT_EQ(kor5_xml_readers_made() - before, 0);
}

class SharedReaderAfterFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedReaderAfterFailure, IsNotHandedOnAndTheNextDocumentReadsWhole) {
  SAX_Memory_Parser outer("<R/>");
  EXPECT_GE(read_doc(GetParam()).errors, 1);
  const long before = kor5_xml_readers_made();
  const Read next = read_doc(kGood);
  EXPECT_EQ(next.seen, kGoodSeen);
  EXPECT_EQ(next.errors, 0);
  EXPECT_EQ(kor5_xml_readers_made() - before, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedReaderAfterFailure,
                         ::testing::Values("", "hello", "<R><A v=\"1\"/>", "<R><A></B></R>",
                                           "<R/><S/>", "<R><A v=\"\xff\xfe\"/></R>"));

TEST(SharedReader, EntityExpansionLimitCountsEachDocumentAlone) {
  SAX_Memory_Parser outer("<R/>");
  // 60 + 60 would pass the limit of 100 if the count ran on across
  // documents.
  for (int i = 0; i < 2; ++i) {
    const Read r = read_doc(expanding(60));
    EXPECT_EQ(r.errors, 0) << i;
    EXPECT_EQ(r.seen, (std::vector<std::string>{"R=-", "A=" + std::string(60, 'E')})) << i;
  }
  EXPECT_GE(read_doc(expanding(150)).errors, 1);
}

}  // namespace

TEST(ReaderMemory, HandsBackWhatItKeptAndKeepsNoMoreThanItsBound) {
  Kor5ReaderMemory* m = Kor5ReaderMemory::for_this_thread();
  // A block given back is the next one of its size class.
  void* a = m->allocate(100);
  const size_t kept = m->kept_bytes();
  m->deallocate(a);
  EXPECT_EQ(m->kept_bytes(), kept + 128);
  EXPECT_EQ(m->allocate(120), a);
  EXPECT_EQ(m->kept_bytes(), kept);
  // A block larger than the largest class is not kept.
  void* big = m->allocate(Kor5ReaderMemory::kLargest + 1);
  static_cast<char*>(big)[Kor5ReaderMemory::kLargest] = 1;
  m->deallocate(big);
  EXPECT_EQ(m->kept_bytes(), kept);
  m->deallocate(a);
  // More blocks than the bound holds: the rest go back to the allocator.
  std::vector<void*> blocks;
  for (size_t i = 0; i < 2 * Kor5ReaderMemory::kKeepBytes / Kor5ReaderMemory::kLargest; ++i)
    blocks.push_back(m->allocate(Kor5ReaderMemory::kLargest));
  for (void* b : blocks) m->deallocate(b);
  EXPECT_LE(m->kept_bytes(), Kor5ReaderMemory::kKeepBytes);
  EXPECT_GT(m->kept_bytes(), Kor5ReaderMemory::kKeepBytes - Kor5ReaderMemory::kLargest);
  m->release();
}

TEST(ReaderMemory, ReadersOfTheThreadParseFromIt) {
  // On a thread of its own, whose memory holds only what its parses left;
  // the thread's end frees it (the sanitizer build sees a leak).
  size_t first = 0, second = 0;
  std::thread t([&] {
    EXPECT_EQ(read_doc(kGood).seen, kGoodSeen);
    Kor5ReaderMemory* m = Kor5ReaderMemory::for_this_thread();
    first = m->kept_bytes();
    EXPECT_EQ(read_doc(kGood).seen, kGoodSeen);
    second = m->kept_bytes();
    m->release();
  });
  t.join();
  EXPECT_GT(first, 0u);
  // The second reader took what the first gave back, and gave it back.
  EXPECT_EQ(second, first);
}
