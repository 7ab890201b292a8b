// Record cleaning and deep copying.
#include <gtest/gtest.h>

#include "protocol_fixtures.h"

namespace {

using aftest::push;
using aftest::Rep;
using aftest::Req;

// copy_reply takes the destination first and returns true when it could not copy. The null test
// has to come before the destination is emptied: with a null source the port must still be 77
// afterwards, not the 0 that a clean leaves.
TEST(Records, CleanAndCopyAcceptNull) {
  clean_request(nullptr);
  clean_reply(nullptr);
  Rep r;
  r->port = 77;
  EXPECT_TRUE(copy_reply(nullptr, r.get()));
  EXPECT_TRUE(copy_reply(r.get(), nullptr));
  EXPECT_EQ(r->port, 77);
}

// Puts non-default values into the record first, because the constructor of Req has already
// cleaned it and a clean that skipped a field would otherwise go unnoticed.
TEST(Records, CleanRequestSetsDefaultsAndFreesItems) {
  Req q;
  q->id = 9;
  AF_SET(q->t_start, "2020-1-1T0:0:0");
  q->t_start_sec = 5;
  q->t_stop_sec = 6;
  q->run_first = 3;
  q->run_last = 4;
  AF_SET(q->exp, "other");
  AF_SET(q->ddir, "/d");
  AF_SET(q->cdir, "/c");
  AF_SET(q->conf_file, "/f");
  q->scan_mode = 1;
  q->comm_mode = 2;
  q->req_type = 3;
  q.chan("A", 1);
  q->chan_list.push_back(nullptr);  // skipped by the clean
  q.file("f1");
  clean_request(q.get());
  EXPECT_EQ(q->id, 0u);
  EXPECT_STREQ(q->t_start, "");
  EXPECT_STREQ(q->t_stop, "");
  EXPECT_EQ(q->t_start_sec, 0);
  EXPECT_EQ(q->t_stop_sec, 0);
  // The empty value of a run number is -1 and not 0, since 0 is a number that a document can
  // carry.
  EXPECT_EQ(q->run_first, -1);
  EXPECT_EQ(q->run_last, -1);
  // The five letters of the default take bytes 0 to 4, which is why the loop at the end starts at
  // index 5, the terminator.
  EXPECT_STREQ(q->exp, "linac");
  EXPECT_STREQ(q->ddir, "");
  EXPECT_STREQ(q->cdir, "");
  EXPECT_STREQ(q->conf_file, "");
  EXPECT_EQ(q->scan_mode, 15);
  EXPECT_EQ(q->comm_mode, 1);
  EXPECT_EQ(q->req_type, 1);
  EXPECT_TRUE(q->chan_list.empty());
  EXPECT_TRUE(q->file_list.empty());
  // The whole array is zeroed, not only the first byte.
  for (size_t i = 5; i < sizeof q->exp; ++i) EXPECT_EQ(q->exp[i], 0) << i;
}

// The two pairs of times have different empty values: -1 in the statistics, 0 in the request
// inside the reply. Code that tests for "no time" must know which pair it holds.
TEST(Records, CleanReplySetsStatisticsTimesToMinusOne) {
  Rep r;
  r->stat.files = 3;
  r->port = 4;
  AF_SET(r->host, "h");
  AF_SET(r->reason, "why");
  push(r->stat.nf_chan_list, "x");
  push(r->stat.nf_file_list, "y");
  push(r->stat.file_list, "z");
  clean_reply(r.get());
  EXPECT_EQ(r->stat.t_start_sec, -1);
  EXPECT_EQ(r->stat.t_stop_sec, -1);
  EXPECT_EQ(r->request.t_start_sec, 0);
  EXPECT_EQ(r->request.t_stop_sec, 0);
  EXPECT_EQ(r->stat.files, 0);
  EXPECT_EQ(r->port, 0);
  EXPECT_STREQ(r->host, "");
  EXPECT_STREQ(r->reason, "");
  EXPECT_TRUE(r->stat.nf_chan_list.empty());
  EXPECT_TRUE(r->stat.nf_file_list.empty());
  EXPECT_TRUE(r->stat.file_list.empty());
}

// Fills a reply with values that differ from the defaults. It appends to the request lists without
// emptying them, so the caller passes a freshly cleaned reply. nf_file_list stays empty on purpose
// of the copy test, which expects an old entry there to vanish.
void fill_source(daq_server_reply* s) {
  daq_server_request& q = s->request;
  q.id = 42;
  AF_SET(q.t_start, "2021-3-4T5:6:7");
  q.t_start_sec = 100;
  q.t_stop_sec = 200;
  q.run_first = 10;
  q.run_last = 20;
  AF_SET(q.exp, "fel");
  AF_SET(q.ddir, "/data");
  AF_SET(q.cdir, "/cat");
  AF_SET(q.conf_file, "/conf.xml");
  q.scan_mode = 0x23;
  q.comm_mode = 2;
  q.req_type = 3;
  for (const char* n : {"A@1@2", "B"}) {
    daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof(daq_channel_entry)));
    e->name = strdup(n);
    // The values are positional: start, inc, length, func, tstart, tinc, tlength. This is not the
    // argument order of Req::chan, where length comes before inc and tlength before tinc. Here
    // tinc is 1.5 and tlength 2.5.
    e->prms = {1, 2, 3, 4, 0.5f, 1.5f, 2.5f};
    q.chan_list.push_back(e);
  }
  push(q.file_list, "run1.raw");
  s->port = 5555;
  AF_SET(s->host, "daqhost");
  AF_SET(s->reason, "ok");
  // This assignment replaces the lists of the statistics too, so it must stay ahead of the pushes
  // below.
  s->stat = daq_server_stat();
  s->stat.t_start_sec = 1;
  s->stat.t_stop_sec = 2;
  s->stat.files = 3;
  s->stat.fids = 4;
  s->stat.events = 5;
  s->stat.data_loc = 6;
  s->stat.avail = 7;
  push(s->stat.nf_chan_list, "nfc1");
  push(s->stat.nf_chan_list, "nfc2");
  push(s->stat.file_list, "f1");
  push(s->stat.file_list, "f2");
  push(s->stat.file_list, "f3");
}

// The destination starts with entries of its own, so a copy that appended would give three
// channels instead of two.
TEST(Records, CopyReplyReplacesEverythingWithFreshCopies) {
  Rep dst;
  dst->request.run_first = 99;
  {
    daq_server_reply* d = dst.get();
    daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof(daq_channel_entry)));
    e->name = strdup("OLD");
    d->request.chan_list.push_back(e);
    push(d->request.file_list, "old");
    push(d->stat.nf_file_list, "oldnf");
  }
  {
    Rep src;
    fill_source(src.get());
    // False means success. The assertion stops the test here, since the next lines index lists
    // that a failed copy may have left empty.
    ASSERT_FALSE(copy_reply(dst.get(), src.get()));
    // Fresh allocations, not shared pointers.
    EXPECT_NE(dst->request.chan_list[0], src->request.chan_list[0]);
    EXPECT_NE(dst->request.chan_list[0]->name, src->request.chan_list[0]->name);
    EXPECT_NE(dst->stat.file_list[0], src->stat.file_list[0]);
  }  // the source is freed here; the copy must stay intact
  const daq_server_request& q = dst->request;
  EXPECT_EQ(q.id, 42u);
  EXPECT_STREQ(q.t_start, "2021-3-4T5:6:7");
  EXPECT_EQ(q.t_start_sec, 100);
  EXPECT_EQ(q.t_stop_sec, 200);
  EXPECT_EQ(q.run_first, 10);
  EXPECT_EQ(q.run_last, 20);
  EXPECT_STREQ(q.exp, "fel");
  EXPECT_STREQ(q.ddir, "/data");
  EXPECT_STREQ(q.cdir, "/cat");
  EXPECT_STREQ(q.conf_file, "/conf.xml");
  EXPECT_EQ(q.scan_mode, 0x23);
  EXPECT_EQ(q.comm_mode, 2);
  EXPECT_EQ(q.req_type, 3);
  ASSERT_EQ(q.chan_list.size(), 2u);
  EXPECT_STREQ(q.chan_list[0]->name, "A@1@2");  // taken verbatim
  EXPECT_STREQ(q.chan_list[1]->name, "B");
  EXPECT_EQ(q.chan_list[1]->prms.tinc, 1.5f);
  EXPECT_EQ(q.chan_list[1]->prms.tlength, 2.5f);
  EXPECT_EQ(q.chan_list[1]->prms.func, 4);
  ASSERT_EQ(q.file_list.size(), 1u);
  EXPECT_STREQ(q.file_list[0], "run1.raw");
  EXPECT_EQ(dst->port, 5555);
  EXPECT_STREQ(dst->host, "daqhost");
  EXPECT_STREQ(dst->reason, "ok");
  EXPECT_EQ(dst->stat.t_start_sec, 1);
  EXPECT_EQ(dst->stat.t_stop_sec, 2);
  EXPECT_EQ(dst->stat.files, 3);
  EXPECT_EQ(dst->stat.fids, 4);
  EXPECT_EQ(dst->stat.events, 5);
  EXPECT_EQ(dst->stat.data_loc, 6);
  EXPECT_EQ(dst->stat.avail, 7);
  ASSERT_EQ(dst->stat.nf_chan_list.size(), 2u);
  EXPECT_STREQ(dst->stat.nf_chan_list[1], "nfc2");
  // The source has no entry in this list, so the "oldnf" of the destination must be gone as well.
  EXPECT_TRUE(dst->stat.nf_file_list.empty());
  ASSERT_EQ(dst->stat.file_list.size(), 3u);
  EXPECT_STREQ(dst->stat.file_list[2], "f3");
}

// Source and destination are one record here. A copy that emptied its destination first would
// destroy what it is about to read, so this case must succeed with the lists unchanged.
TEST(Records, CopyReplyOntoItselfKeepsTheReply) {
  Rep r;
  fill_source(r.get());
  EXPECT_FALSE(copy_reply(r.get(), r.get()));
  ASSERT_EQ(r->request.chan_list.size(), 2u);
  EXPECT_STREQ(r->request.chan_list[0]->name, "A@1@2");
  EXPECT_EQ(r->stat.file_list.size(), 3u);
}

}  // namespace
