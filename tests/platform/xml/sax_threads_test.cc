// Several threads parse at once: each parser object brings the platform up
// and shuts it down, and no parse disturbs another.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kor5_xml.h"
#include "kor5_xml_sax.h"

namespace {

std::string doc_for(int thread, int round) {
  std::string d = "<?xml version=\"1.0\"?>\n<R>\n";
  for (int i = 0; i < 20; ++i) {
    d += "<A v=\"";
    xml_append_attr_value(
        d, ("t" + std::to_string(thread) + "&r" + std::to_string(round) + "<i" + std::to_string(i))
               .c_str());
    d += "\"/>\n";
  }
  return d + "</R>\n";
}

// Parses its own documents and counts every value that is not its own.
// With `nested`, an outer parser object lives through all of them, so that
// the thread's parser objects share their reader.
void worker(int thread, int rounds, bool nested, std::atomic<int>* wrong) {
  std::unique_ptr<SAX_Memory_Parser> outer;
  if (nested) outer.reset(new SAX_Memory_Parser("<Outer/>"));
  for (int r = 0; r < rounds; ++r) {
    const std::string d = doc_for(thread, r);
    SAX_Memory_Parser p(d.c_str());
    if (!p.init_ok() || p.start()) {
      ++*wrong;
      continue;
    }
    char* tag = nullptr;
    int i = 0;
    int steps = 0;
    while (steps++ < 1000 && p.parse(&tag, nullptr) == 0) {
      if (tag == nullptr || std::string(tag) != "A") continue;
      char* v = nullptr;
      const std::string want =
          "t" + std::to_string(thread) + "&r" + std::to_string(r) + "<i" + std::to_string(i++);
      if (p.get_attr("v", &v) != 0 || want != v) ++*wrong;
    }
    if (i != 20 || p.get_error_counter() != 0) ++*wrong;
  }
  char* tag = nullptr;
  if (outer != nullptr && (outer->start() || outer->parse(&tag, nullptr) != 0 || tag == nullptr ||
                           std::string(tag) != "Outer"))
    ++*wrong;
}

class XmlThreads : public ::testing::TestWithParam<bool> {};

TEST_P(XmlThreads, ParallelParsersEachBringThePlatformUpAndDown) {
  const int base = kor5_xml_platform_users();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t, 40, GetParam(), &wrong);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(kor5_xml_platform_users(), base);
}

INSTANTIATE_TEST_SUITE_P(Alone, XmlThreads, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Nested, XmlThreads, ::testing::Values(true));

}  // namespace
