// daqfetch's output forms: rows out of containers, CSV quoting, JSON that
// survives any channel name, the table's bounded values.
#include "daqfetch_output.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eq_client.h"
#include "kor5_evutl.h"
#include "test_support.h"

namespace {

std::string write(DfFormat fmt, const std::vector<DfRow>& rows, int max_values = 8) {
  aftest::TempDir d;
  FILE* f = fopen(d.file("o").c_str(), "w");
  bool header = false;
  EXPECT_TRUE(df_write_rows(f, fmt, rows, &header, max_values));
  fclose(f);
  FILE* r = fopen(d.file("o").c_str(), "r");
  std::string s;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, r)) > 0) s.append(b, n);
  fclose(r);
  return s;
}

DfRow row(const std::string& ch, std::vector<double> v) {
  DfRow r;
  r.event = 42;
  r.time = time_stamp{1768467600u, 250000u};
  r.channel = ch;
  r.kind = "waveform";
  r.values = v;
  return r;
}

TEST(DaqfetchOutput, CsvQuotesFieldsThatHoldSeparatorsOrQuotes) {
  std::string s = write(DF_CSV, {row("A,\"B\"", {1.5, -2})});
  EXPECT_EQ(
      "event,time,channel,kind,count,values,attributes\n"
      "42,2026-01-15T09:00:00.250000Z,\"A,\"\"B\"\"\",waveform,2,1.5 -2,\n",
      s);
}

TEST(DaqfetchOutput, JsonLineParsesWhateverTheChannelName) {
  DfRow r = row(std::string("bad\xff\"name\n", 10), {0.1f});
  r.attrs.push_back({"start", 0.5});
  std::string s = write(DF_JSON, {r});
  nlohmann::json j = nlohmann::json::parse(s);
  EXPECT_EQ(42, j["event"]);
  EXPECT_EQ(0.5, j["start"]);
  EXPECT_EQ(static_cast<double>(0.1f), j["values"][0].get<double>());
  EXPECT_NE(std::string::npos, j["channel"].get<std::string>().find("\"name\n"));
}

TEST(DaqfetchOutput, TableShowsABoundedNumberOfValues) {
  std::vector<double> v;
  for (int i = 0; i < 20; i++) v.push_back(i);
  std::string s = write(DF_TABLE, {row("WF", v)}, 3);
  EXPECT_NE(std::string::npos, s.find("   20  0 1 2 ...\n")) << s;
  s = write(DF_TABLE, {row("WF", v)}, 0);
  EXPECT_NE(std::string::npos, s.find(" 17 18 19\n")) << s;
}

// Each container kind gives its rows: spectra one per subchannel with the
// comment as channel, USTR arrays one per element, slow blocks one per value.
TEST(DaqfetchOutput, EntriesOfEachKindBecomeRows) {
  std::vector<DfRow> rows;
  DfEntry e;
  e.name = "S";
  e.data = new EqData();
  float a[2] = {1, 2};
  SPECTRUM sp{};
  char c1[] = "S_X";
  sp.comment.comment_len = 4;
  sp.comment.comment_val = c1;
  sp.s_start = 3;
  sp.s_inc = 0.5f;
  sp.d_spect_array.d_spect_array_len = 2;
  sp.d_spect_array.d_spect_array_val = a;
  e.data->set_type(DATA_A_TS_SPECTRUM);
  e.data->set_ts_spect(1, 0, 0, &sp, 0);
  e.data->set_ts_spect(1, 0, 0, &sp, 1);
  df_entry_rows(7, time_stamp{1, 0}, e, false, &rows);
  delete e.data;
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("S_X", rows[0].channel);
  EXPECT_EQ((std::vector<double>{1, 2}), rows[1].values);
  EXPECT_EQ("start", rows[0].attrs[0].first);
  EXPECT_EQ(3, rows[0].attrs[0].second);

  rows.clear();
  DfEntry u;
  u.name = "N";
  u.data = new EqData();
  u.data->set_type(DATA_A_USTR);
  u.data->set(7, 4.5f, 0, 1, "N:one", 0);
  u.data->set(7, 5.5f, 1, 1, "N:two", 1);
  df_entry_rows(7, time_stamp{1, 0}, u, false, &rows);
  delete u.data;
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("N:two", rows[1].channel);
  EXPECT_EQ(5.5, rows[1].values[0]);

  rows.clear();
  Kor5SlowBuilder sb;
  sb.begin();
  sb.add(Kor5SlowEntry{"T1", time_stamp{5, 6}, 99, 21.5f});
  sb.add(Kor5SlowEntry{"T2", time_stamp{5, 7}, 100, 22.5f});
  DfEntry s;
  s.slow = sb.finish();
  df_entry_rows(99, time_stamp{5, 6}, s, false, &rows);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("T2", rows[1].channel);
  EXPECT_EQ(100u, rows[1].event);
  EXPECT_EQ(22.5, rows[1].values[0]);
  EXPECT_EQ("slow", rows[1].kind);
}

}  // namespace
