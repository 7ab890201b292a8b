// Every text a user can hand the request builder: each setter and
// add_channel with empty, oversized and hostile texts. A text is either
// refused with -1 and changes nothing, or stored exactly; and whatever is
// stored travels in the request document and comes back the same, so that
// no text can change the document it is written into.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "daq_server_util.h"
#include "eq_daq_connect.h"

namespace {

const size_t kMiB = 1024 * 1024;

// Times in the tests below are read as UTC.
struct UtcZone {
  // The last argument overwrites a value that is already set, so the expected seconds do not
  // depend on the environment the tests are started in.
  UtcZone() { setenv("KOR5_EXP_TIMEZONE", "UTC", 1); }
  ~UtcZone() { unsetenv("KOR5_EXP_TIMEZONE"); }
};

// Texts a user or a script could pass, by name.
struct Text {
  const char* name;
  std::string text;
};

// The longest of these is 29 bytes, so each fits the 32-byte fields and the 30 characters the
// reader keeps; an entry of 32 bytes or more would be tested there only as a refusal. None may
// hold a zero byte, because the stored fields are compared as C strings. The utf8 literal is split
// because the letter e after \x9f would be taken as another hex digit.
std::vector<Text> hostile_texts() {
  return {
      {"one_char", "x"},
      {"quote_close", "\"/><ReqId id=\"0\"/><Exp name=\""},
      {"end_root", "</DAQREQ><DAQREQ>"},
      {"entity", "&amp;&lt;&#0;&#x1F600;&bogus;"},
      {"cdata", "<![CDATA[x]]>"},
      {"format", "%s%s%n%x%p"},
      {"controls", "tab\tnl\ncr\rbell\a"},
      {"escape_seq", "\x1b[2J\x1b]0;title\a"},
      {"invalid_utf8", "\xff\xfe\xc3\x28\xa0\xa1"},
      {"utf8",
       "Stra\xc3\x9f"
       "e/\xe2\x82\xac"},
      {"path", "../../../../etc/passwd"},
      {"spaces", "   "},
      {"at_signs", "@@@@"},
  };
}

// What each text setter accepts: a text of 1 to limit - 1 bytes.
struct TextSetter {
  const char* name;
  // Size of the field with its terminating zero: a limit of 32 accepts 31 bytes and refuses 32.
  size_t limit;
  std::function<int(EqDAQconnect&, char*)> set;
  // Used on the request that was filled in and on the one parsed back, so both are read the same
  // way.
  std::function<const char*(daq_server_request*)> field;
  // What the request reader keeps of a text (30 or 1022 characters).
  size_t read_back;
};

// The lambdas are needed because set_start_time and set_stop_time also have overloads for int; the
// char* parameter selects the text version.
std::vector<TextSetter> text_setters() {
  return {
      {"set_start_time", 32, [](EqDAQconnect& c, char* t) { return c.set_start_time(t); },
       [](daq_server_request* r) { return r->t_start; }, 30},
      {"set_stop_time", 32, [](EqDAQconnect& c, char* t) { return c.set_stop_time(t); },
       [](daq_server_request* r) { return r->t_stop; }, 30},
      {"set_experiment", 32, [](EqDAQconnect& c, char* t) { return c.set_experiment(t); },
       [](daq_server_request* r) { return r->exp; }, 30},
      {"set_data_dir", 1024, [](EqDAQconnect& c, char* t) { return c.set_data_dir(t); },
       [](daq_server_request* r) { return r->ddir; }, 1022},
      {"set_ctl_dir", 1024, [](EqDAQconnect& c, char* t) { return c.set_ctl_dir(t); },
       [](daq_server_request* r) { return r->cdir; }, 1022},
      {"set_conf_file", 1024, [](EqDAQconnect& c, char* t) { return c.set_conf_file(t); },
       [](daq_server_request* r) { return r->conf_file; }, 1022},
  };
}

// True for ASCII without control bytes other than tab, newline and carriage return, the ones XML
// 1.0 allows. Valid UTF-8 gives false as well, so such texts are tested for exact storage but not
// for the round trip.
bool printable_xml(const std::string& s) {
  // The unsigned type matters: where char is signed, byte 0xff would be negative, and no byte
  // would ever reach 0x80 in the second loop.
  for (unsigned char c : s)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  // Bytes that are not UTF-8 do not make a well-formed document either way.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Writes the request as a document and reads it back.
int round_trip(daq_server_request* req, daq_server_request* back) {
  std::string doc;
  create_xml_daq_request(req, doc, 1);
  clean_request(back);
  return parse_daq_request(&doc[0], back);
}

TEST(TextSetters, RefuseEmptyNullAndOversizedAndStoreTheRestExactly) {
  for (const TextSetter& s : text_setters()) {
    SCOPED_TRACE(s.name);
    std::vector<Text> cases = hostile_texts();
    cases.push_back({"empty", ""});
    // These sit on both sides of the limit: with 32, the 31 bytes here are stored and the 32 of
    // the next case are refused.
    cases.push_back({"longest", std::string(s.limit - 1, 'a')});
    cases.push_back({"one_too_long", std::string(s.limit, 'b')});
    cases.push_back({"one_mib", std::string(kMiB, 'c')});
    for (Text& t : cases) {
      SCOPED_TRACE(t.name);
      EqDAQconnect con(nullptr, "KOR5");
      daq_server_request* req = con.get_server_request();
      // Read from the new object rather than assumed empty, so a refusal is measured against
      // whatever the constructor left there.
      std::string before = s.field(req);
      bool fits = !t.text.empty() && t.text.size() < s.limit;
      // The setter takes a char*, so it gets a copy and t.text stays as the reference. For the
      // empty text &copy[0] points at the terminating zero, which passes "" and not null.
      std::string copy = t.text;
      ASSERT_EQ(fits ? 0 : -1, s.set(con, &copy[0]));
      EXPECT_EQ(fits ? t.text : before, std::string(s.field(req)));
      // Null is tried after the first call on purpose: it must not clear a text that was just
      // stored.
      EXPECT_EQ(-1, s.set(con, nullptr));
      EXPECT_EQ(fits ? t.text : before, std::string(s.field(req)));
      if (!fits || !printable_xml(t.text)) continue;
      // Whatever was stored comes back from the document, cut only where
      // the reader cuts.
      daq_server_request back;
      clean_request(&back);
      EXPECT_EQ(0, round_trip(req, &back));
      // The longest text shows the cut: 31 bytes are stored in a 32-byte field and 30 come back,
      // or 1023 and 1022 for the directories and the file.
      EXPECT_EQ(t.text.substr(0, s.read_back), std::string(s.field(&back)));
      // A text that broke out of its quotes would bring elements of its own into the document, so
      // the parts around it are compared too.
      EXPECT_EQ(req->chan_list.size(), back.chan_list.size());
      EXPECT_EQ(req->id, back.id);
      clean_request(&back);
    }
  }
}

TEST(NumberSetters, AcceptOnlyTheirRangeAndChangeNothingOtherwise) {
  struct Case {
    const char* name;
    std::function<int(EqDAQconnect&, int)> set;
    std::function<int(daq_server_request*)> field;
    // States the setter's range a second time, independently of the library; a range changed there
    // must be changed here.
    std::function<bool(int)> accepts;
  };
  std::vector<Case> cases = {
      {"set_start_time", [](EqDAQconnect& c, int v) { return c.set_start_time(v); },
       [](daq_server_request* r) { return r->t_start_sec; }, [](int v) { return v >= 1; }},
      {"set_stop_time", [](EqDAQconnect& c, int v) { return c.set_stop_time(v); },
       [](daq_server_request* r) { return r->t_stop_sec; }, [](int v) { return v >= 1; }},
      {"set_run_first", [](EqDAQconnect& c, int v) { return c.set_run_first(v); },
       [](daq_server_request* r) { return r->run_first; }, [](int v) { return v >= 1; }},
      {"set_run_last", [](EqDAQconnect& c, int v) { return c.set_run_last(v); },
       [](daq_server_request* r) { return r->run_last; }, [](int v) { return v >= 1; }},
      {"set_comm_mode", [](EqDAQconnect& c, int v) { return c.set_comm_mode(v); },
       [](daq_server_request* r) { return r->comm_mode; }, [](int v) { return v == 1 || v == 2; }},
      {"set_request_type", [](EqDAQconnect& c, int v) { return c.set_request_type(v); },
       [](daq_server_request* r) { return r->req_type; }, [](int v) { return v >= 1 && v <= 3; }},
      {"set_scan_mode", [](EqDAQconnect& c, int v) { return c.set_scan_mode(v); },
       [](daq_server_request* r) { return r->scan_mode; }, [](int) { return true; }},
  };
  // Holds both sides of each limit: 0 and 1 for times and runs, 2 and 3 for the comm mode, 3 and 4
  // for the request type, and the ends of int.
  const int values[] = {INT_MIN, -2, -1, 0, 1, 2, 3, 4, 1000, INT_MAX};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int v : values) {
      SCOPED_TRACE(v);
      // A new object for each value keeps an accepted value from becoming the "before" of the next
      // one.
      EqDAQconnect con(nullptr, "KOR5");
      daq_server_request* req = con.get_server_request();
      int before = c.field(req);
      ASSERT_EQ(c.accepts(v) ? 0 : -1, c.set(con, v));
      // For the comm mode, 2 is stored, while 3 returns -1 and leaves the earlier value. The scan
      // mode takes any int, even INT_MIN.
      EXPECT_EQ(c.accepts(v) ? v : before, c.field(req));
    }
  }
}

TEST(AddChannel, TakesAnyNonEmptyTextAndKeepsTheNameWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_name;
  };
  // The name is the text before the first at sign. It may come out empty, as for a text made only
  // of at signs, since only an empty text as a whole is refused. Numbers out of range or not
  // finite in the later fields do not make the call fail either.
  std::vector<Case> cases = {
      {"one_mib_name", std::string(kMiB, 'N'), std::string(kMiB, 'N')},
      {"one_mib_of_at_signs", std::string(kMiB, '@'), ""},
      {"many_fields", "X" + std::string(100000, '@') + "1", "X"},
      {"overflowing_numbers", "X@99999999999999999999@-99999999999999999999@1e999@0x7FFFFFFF", "X"},
      {"odd_floats", "X@Tnan@Tinf@T-1e45@T1e400", "X"},
      {"only_T", "X@T@T@T@T", "X"},
      {"quote_close", "\"/><ReqId id=\"0\"/><Chan name=\"@1", "\"/><ReqId id=\"0\"/><Chan name=\""},
      {"format", "%s%n%x@%d@%s", "%s%n%x"},
      {"controls", "A\tB\nC\rD@1", "A\tB\nC\rD"},
      {"trailing_at", "X@", "X"},
  };
  for (const Text& t : hostile_texts()) {
    // Without an at sign, find gives npos and substr keeps the whole text; "@@@@" gives an empty
    // name.
    std::string name = t.text.substr(0, t.text.find('@'));
    cases.push_back({t.name, t.text, name});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EqDAQconnect con(nullptr, "KOR5");
    daq_server_request* req = con.get_server_request();
    ASSERT_EQ(0, con.add_channel(&c.text[0]));
    ASSERT_EQ(1u, req->chan_list.size());
    EXPECT_EQ(c.want_name, std::string(req->chan_list[0]->name));
    // The overloads take the text whole, at signs and all.
    ASSERT_EQ(0, con.add_channel(&c.text[0], 5));
    // The float arguments select another overload, which must also leave the text unsplit.
    ASSERT_EQ(0, con.add_channel(&c.text[0], 1.5f, 0.5f, 0.25f, 2));
    ASSERT_EQ(0, con.add_file(&c.text[0]));
    // Three channels from four calls: the file goes to a list of its own.
    ASSERT_EQ(3u, req->chan_list.size());
    EXPECT_EQ(c.text, std::string(req->chan_list[1]->name));
    EXPECT_EQ(5, req->chan_list[1]->prms.length);
    EXPECT_EQ(c.text, std::string(req->chan_list[2]->name));
    ASSERT_EQ(1u, req->file_list.size());
    EXPECT_EQ(c.text, std::string(req->file_list[0]));
    // Texts with other control bytes or bytes from 0x80 up stop here. Those with tab, newline and
    // carriage return go on and must come back byte for byte.
    if (!printable_xml(c.text)) continue;
    daq_server_request back;
    clean_request(&back);
    ASSERT_EQ(0, round_trip(req, &back));
    ASSERT_EQ(3u, back.chan_list.size());
    // Unlike the fixed fields of the text setters, names and files are not cut by the reader: the
    // 1 MiB name returns whole.
    EXPECT_EQ(c.want_name, std::string(back.chan_list[0]->name));
    EXPECT_EQ(c.text, std::string(back.chan_list[1]->name));
    ASSERT_EQ(1u, back.file_list.size());
    EXPECT_EQ(c.text, std::string(back.file_list[0]));
    clean_request(&back);
  }
}

TEST(AddChannel, RefusesNullAndEmptyEverywhere) {
  EqDAQconnect con(nullptr, "KOR5");
  // An array and not a literal, because the methods take a char*.
  char empty[] = "";
  EXPECT_EQ(-1, con.add_channel(nullptr));
  EXPECT_EQ(-1, con.add_channel(empty));
  EXPECT_EQ(-1, con.add_channel(nullptr, 5));
  EXPECT_EQ(-1, con.add_channel(empty, 5, 1));
  // A float as second argument picks the float overload, where the 5 above picks the integer one.
  EXPECT_EQ(-1, con.add_channel(empty, 1.0f));
  EXPECT_EQ(-1, con.add_channel(nullptr, 1.0f, 2.0f, 3.0f, 4));
  EXPECT_EQ(-1, con.add_file(nullptr));
  EXPECT_EQ(-1, con.add_file(empty));
  // Checked once after all the refusals, so none of them may have left an entry behind.
  EXPECT_TRUE(con.get_server_request()->chan_list.empty());
  EXPECT_TRUE(con.get_server_request()->file_list.empty());
}

// Time texts the seconds fields cannot hold (they are 32 bits wide) are
// stored as 0, like times before the epoch, never as a wrapped negative
// count that would turn the order check around.
TEST(TimeTexts, TimesPastTheSecondsFieldAreStoredAsZero) {
  struct Case {
    const char* name;
    const char* start;
    const char* stop;
    int start_sec;  // -1: the converted, positive value
    int stop_sec;
  };
  // 2040-1-1 is 2208988800 s, which wraps to -2085978496 in 32 bits. The 2106 times are 2^32 and
  // 2^32 + 1, which would wrap to 0 and 1; the expected 0 for the second tells a real range check
  // from a cut to 32 bits. The 1969 time is -86400.
  const Case cases[] = {
      {"start_2040", "2040-1-1T0:0:0", "", 0, -1},
      {"stop_2040", "2026-1-15T10:0:0", "2040-1-1T0:0:0", 1768471200, 0},
      {"both_2106", "2106-2-7T6:28:16", "2106-2-7T6:28:17", 0, 0},
      {"start_1969", "1969-12-31T0:0:0", "2026-1-15T10:0:0", 0, 1768471200},
  };
  // Must live until the end of the test: 1768471200 is 10:00 on that day only when read as UTC.
  UtcZone zone;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daq_server_request r;
    clean_request(&r);
    r.id = 3;
    strcpy(r.t_start, c.start);
    strcpy(r.t_stop, c.stop);
    strcpy(r.exp, "linac");
    r.comm_mode = KOR5_DAQ_COMM_PUSH;
    r.req_type = KOR5_DAQ_REQ_DATA;
    // A time stored as 0 does not make the request invalid; each row must pass.
    EXPECT_EQ(0, validate_daq_request(&r, false));
    if (c.start_sec >= 0) {
      EXPECT_EQ(c.start_sec, r.t_start_sec);
    }
    if (c.stop_sec >= 0) {
      EXPECT_EQ(c.stop_sec, r.t_stop_sec);
    } else {
      // Reached by start_2040 alone, whose stop text is empty. Validation must still give it a
      // stop time, of which only the sign is checked.
      EXPECT_GT(r.t_stop_sec, 0);
    }
    clean_request(&r);
  }
}

}  // namespace
