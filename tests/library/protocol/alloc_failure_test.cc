// Every allocation failure of the protocol: the message, the result, and a
// record that its holder can still clean (the sanitizer build sees leaks).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol_fixtures.h"

// The linker sends the protocol's malloc and calloc here (-Wl,--wrap). The
// wrappers have default visibility: the sanitizer build links a runtime that
// refers to them.
extern "C" void* __real_malloc(size_t n);
extern "C" void* __real_calloc(size_t n, size_t size);

namespace {
// Allocations still to pass before one fails; -1: none fails.
int g_fail_after = -1;
bool should_fail() { return g_fail_after >= 0 && g_fail_after-- == 0; }
}  // namespace

extern "C" __attribute__((visibility("default"))) void* __wrap_malloc(size_t n) {
  return should_fail() ? nullptr : __real_malloc(n);
}
extern "C" __attribute__((visibility("default"))) void* __wrap_calloc(size_t n, size_t size) {
  return should_fail() ? nullptr : __real_calloc(n, size);
}

namespace {

using aftest::push;
using aftest::Rep;
using aftest::Req;

// Runs `fn` with the allocation number `k` (from 0) failing; returns what
// it printed. Leaves the switch off.
std::string with_failure(int k, const std::function<void()>& fn) {
  return aftest::capture_stdout([&] {
    g_fail_after = k;
    fn();
    g_fail_after = -1;
  });
}

struct Step {
  int rc;
  const char* printed;
};

TEST(AllocFailure, CopyReply) {
  Rep src;
  src->request.id = 1;
  Req tmp;
  tmp.chan("C");
  src->request.chan_list.swap(tmp->chan_list);
  push(src->request.file_list, "F");
  push(src->stat.nf_chan_list, "NC");
  push(src->stat.nf_file_list, "NF");
  push(src->stat.file_list, "SF");
  const Step steps[] = {{1, "copy_reply() failed to malloc daq_channel_entry\n"},
                        {1, "copy_reply() failed to malloc daq_channel_entry name\n"},
                        {1, "copy_reply() failed to malloc file_list\n"},
                        {1, "copy_reply() failed to malloc nf_chan_list\n"},
                        {1, "copy_reply() failed to malloc nf_file_list\n"},
                        {1, ""},
                        {0, ""}};
  for (int k = 0; k < 7; ++k) {
    Rep dst;
    bool failed = false;
    EXPECT_EQ(with_failure(k, [&] { failed = copy_reply(dst.get(), src.get()); }), steps[k].printed)
        << k;
    EXPECT_EQ(failed, steps[k].rc == 1) << k;
    // What was copied before the failure stays, in order.
    EXPECT_EQ(dst->request.chan_list.size(), k >= 2 ? 1u : 0u) << k;
    EXPECT_EQ(dst->stat.nf_file_list.size(), k >= 5 ? 1u : 0u) << k;
  }
}

TEST(AllocFailure, ParseRequest) {
  char doc[] = "<DAQREQ><ReqId id=\"3\"/><Chan name=\"C\"/><File name=\"F\"/></DAQREQ>";
  const Step steps[] = {{-1, "parse_daq_request() failed to allocate memory for channel entry C\n"},
                        {-1, "parse_daq_request() failed to allocate memory for channel name C\n"},
                        {-1, "parse_daq_request() failed to allocate memory for file name F\n"},
                        {0, ""}};
  for (int k = 0; k < 4; ++k) {
    Req q;
    int rc = 99;
    EXPECT_EQ(with_failure(k, [&] { rc = parse_daq_request(doc, q.get()); }), steps[k].printed)
        << k;
    EXPECT_EQ(rc, steps[k].rc) << k;
    EXPECT_EQ(q->id, 3u);
    // A channel whose name could not be copied is not added.
    EXPECT_EQ(q->chan_list.size(), k >= 2 ? 1u : 0u) << k;
  }
}

TEST(AllocFailure, ParseReply) {
  char doc[] =
      "<DAQREP><DAQREQ><ReqId id=\"3\"/><Chan name=\"C\"/><File name=\"F\"/></DAQREQ>"
      "<Statistics><File name=\"S\"/><NFChan name=\"NC\"/><NFFile name=\"NF\"/></Statistics>"
      "</DAQREP>";
  const Step steps[] = {
      {-1, "parse_daq_request() failed to allocate memory for channel entry C\n"},
      {-1, "parse_daq_request() failed to allocate memory for channel name C\n"},
      {-1, "parse_daq_reply() failed to allocate memory for file name F\n"},
      {-1, "parse_daq_reply() failed to allocate memory for File S\n"},
      {-1, "parse_daq_reply() failed to allocate memory for NF channel name NC\n"},
      {-1, "parse_daq_reply() failed to allocate memory for NF file name NF\n"},
      {0, ""}};
  for (int k = 0; k < 7; ++k) {
    Rep r;
    int rc = 99;
    EXPECT_EQ(with_failure(k, [&] { rc = parse_daq_reply(doc, r.get(), nullptr); }),
              steps[k].printed)
        << k;
    EXPECT_EQ(rc, steps[k].rc) << k;
  }
}

TEST(AllocFailure, Merge) {
  Req from;
  from.chan("B", 4);
  from.file("y");
  const Step steps[] = {
      {-1, "merge_daq_request() failed to allocate memory for channel entry\n"},
      {-1, "merge_daq_request() failed to allocate memory for channel name B\n"},
      {-1, "merge_daq_request() failed to allocate memory for file name of length 1\n"},
      {0, ""}};
  for (int k = 0; k < 4; ++k) {
    Req o;
    o->id = 0;
    o->scan_mode = 0;
    int rc = 99;
    EXPECT_EQ(with_failure(k, [&] { rc = merge_daq_request(o.get(), from.get()); }),
              steps[k].printed)
        << k;
    EXPECT_EQ(rc, steps[k].rc) << k;
    // Fields before the failure are merged, those after it are not.
    EXPECT_EQ(o->chan_list.size(), k >= 2 ? 1u : 0u) << k;
    EXPECT_EQ(o->scan_mode, k == 3 ? 15 : 0) << k;
  }
}

}  // namespace
