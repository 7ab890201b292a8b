// daqfetch's output forms: rows out of containers, CSV quoting, JSON that
// survives any channel name, the table's bounded values.
#include "daqfetch_output.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "daq_server_util_def.h"
#include "eq_client.h"
#include "kor5_evutl.h"
#include "kor5_xml.h"
#include "test_support.h"

namespace {

// What `put(f)` writes to a file (it must succeed).
template <typename Put>
std::string written(Put put) {
  aftest::TempDir d;
  FILE* f = fopen(d.file("o").c_str(), "w");
  EXPECT_TRUE(put(f));
  fclose(f);
  FILE* r = fopen(d.file("o").c_str(), "r");
  std::string s;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, r)) > 0) s.append(b, n);
  fclose(r);
  return s;
}

std::string write(DfFormat fmt, const std::vector<DfRow>& rows, int max_values = 8) {
  return written([&](FILE* f) {
    bool header = false;
    return df_write_rows(f, fmt, rows, &header, max_values);
  });
}

// Bytes that act on a terminal: every control byte but the line ends.
size_t terminal_controls(const std::string& s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == '\x7f') n++;
  return n;
}

size_t line_count(const std::string& s) {
  size_t n = 0;
  for (char c : s)
    if (c == '\n') n++;
  return n;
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
      "event,time,channel,kind,count,values,attributes,units,subchannel\n"
      "42,2026-01-15T09:00:00.250000Z,\"A,\"\"B\"\"\",waveform,2,1.5 -2,,,\n",
      s);
}

// Row times in the order a stream may bring them: the next second, the
// next minute, hour, day and year, the same second again after others, an
// earlier one. Each row's time is the text a fresh conversion gives.
TEST(DaqfetchOutput, RowTimesAreRightAcrossEveryBoundary) {
  const uint32_t new_year = 1798761600u;  // 2027-01-01T00:00:00Z
  const uint32_t secs[] = {
      new_year - 62,   new_year - 61, new_year - 60, new_year - 2,  new_year - 1,
      new_year,        new_year + 1,  new_year - 1,  new_year + 59, new_year + 60,
      new_year + 3600, new_year + 59, 1768467600u,   1768467600u,   0u,
      4294967295u};
  std::vector<DfRow> rows;
  for (uint32_t i = 0; i < sizeof secs / sizeof secs[0]; i++) {
    DfRow r = row("CH", {1});
    r.time = time_stamp{secs[i], i * 70001u};
    rows.push_back(r);
  }
  for (DfFormat fmt : {DF_CSV, DF_JSON}) {
    std::istringstream in(write(fmt, rows));
    std::string line;
    if (fmt == DF_CSV) std::getline(in, line);  // the header
    for (const DfRow& r : rows) {
      ASSERT_TRUE(std::getline(in, line));
      const std::string want = df_time_text(r.time);
      EXPECT_NE(std::string::npos, line.find(fmt == DF_CSV ? "," + want + "," : "\"" + want + "\""))
          << line;
    }
  }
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

// A name from the server cannot move the cursor, recolour the terminal or
// start a row of its own: its control bytes show as \xNN, the rest as it is.
TEST(DaqfetchOutput, TableShowsControlBytesOfNamesEscaped) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"BPM.X\n1000     2026-01-15T09:00:00.000000Z FORGED", "BPM.X\\x0a1000     2026"},
      {"\x1b[2J\x1b[31mRED", "\\x1b[2J\\x1b[31mRED"},
      {"CR\rTAB\tBS\bDEL\x7f", "CR\\x0dTAB\\x09BS\\x08DEL\\x7f"},
      {"POS.\xc2\xb5m.\xff", "POS.\xc2\xb5m.\xff"},  // bytes above ASCII pass
  };
  for (const Case& c : cases) {
    std::string s = write(DF_TABLE, {row(c.name, {1})});
    EXPECT_EQ(2u, line_count(s)) << s;
    EXPECT_EQ(0u, terminal_controls(s)) << s;
    EXPECT_NE(std::string::npos, s.find(" " + c.shown)) << s;
  }

  // Slow value names arrive inside a slow block and become rows the same way.
  Kor5SlowBuilder sb;
  sb.begin();
  sb.add(Kor5SlowEntry{"T1\nT2\x1b]0;x\x07", time_stamp{5, 6}, 99, 21.5f});
  DfEntry e;
  e.slow = sb.finish();
  std::vector<DfRow> rows;
  df_entry_rows(99, time_stamp{5, 6}, e, false, &rows);
  ASSERT_EQ(1u, rows.size());
  std::string s = write(DF_TABLE, rows);
  EXPECT_EQ(2u, line_count(s)) << s;
  EXPECT_EQ(0u, terminal_controls(s)) << s;
  EXPECT_NE(std::string::npos, s.find(" T1\\x0aT2\\x1b]0;x\\x07 ")) << s;
  // The CSV and JSON forms keep the name as it came.
  EXPECT_NE(std::string::npos, write(DF_CSV, rows).find("\"T1\nT2\x1b]0;x\x07\""));
}

// The descriptions and statistics tables show server texts the same way.
TEST(DaqfetchOutput, DescriptionAndStatisticsTablesShowControlBytesEscaped) {
  chan_descr_2010 d;
  strcpy(d.name, "CH\nFORGED");
  strcpy(d.type_name, "float\x1b[1m");
  strcpy(d.units, "mm\r");
  strcpy(d.descr, "beam\x7f");
  d.subchannels = {"SUB\n1"};
  std::string s = written([&](FILE* f) { return df_write_descriptions(f, DF_TABLE, {&d}); });
  EXPECT_EQ(3u, line_count(s)) << s;
  EXPECT_EQ(0u, terminal_controls(s)) << s;
  for (const char* w :
       {"CH\\x0aFORGED ", "float\\x1b[1m ", "mm\\x0d ", "beam\\x7f\n", "subchannels: SUB\\x0a1\n"})
    EXPECT_NE(std::string::npos, s.find(w)) << w << "\n" << s;

  daq_server_reply rep{};
  char chan[] = "NOPE\n\x1b[Kfound file:    /etc/passwd";
  char file[] = "run\t1";
  rep.stat.nf_chan_list.push_back(chan);
  rep.stat.nf_file_list.push_back(file);
  s = written([&](FILE* f) { return df_write_statistics(f, DF_TABLE, rep); });
  EXPECT_EQ(0u, terminal_controls(s)) << s;
  EXPECT_EQ(std::string::npos, s.find("\nfound file:")) << s;
  EXPECT_NE(std::string::npos, s.find("not found channel: NOPE\\x0a\\x1b[Kfound file")) << s;
  EXPECT_NE(std::string::npos, s.find("not found file:    run\\x091\n")) << s;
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

// A long waveform of the next batch is written into the buffer of the last
// batch's, with the same rows and the same text as without a pool; short
// values are not kept, and what one batch did not take is dropped with the
// next refill.
TEST(DaqfetchOutput, LongValuesFillTheBuffersOfTheLastBatch) {
  std::vector<float> wave(4096);
  for (size_t i = 0; i < wave.size(); i++) wave[i] = 0.25f * static_cast<float>(i) - 7.0f;
  DfEntry w;
  w.name = "WAVE";
  w.data = new EqData();
  w.data->set_float_array(wave.data(), static_cast<int>(wave.size()));
  DfEntry sc;
  sc.name = "SCALAR";
  sc.data = new EqData();
  sc.data->set_float(2.5f);

  std::vector<DfRow> plain;
  df_entry_rows(3, time_stamp{1, 2}, w, false, &plain);
  df_entry_rows(3, time_stamp{1, 2}, sc, false, &plain);

  DfValuePool pool;
  std::vector<DfRow> rows;
  for (int batch = 0; batch < 3; batch++) {
    const double* last = rows.empty() ? nullptr : rows[0].values.data();
    const double* last_scalar = rows.empty() ? nullptr : rows[1].values.data();
    pool.refill(&rows);
    EXPECT_EQ(batch == 0 ? 0u : 2u, pool.size());  // the waveform's and the scalar's
    rows.clear();
    df_entry_rows(3, time_stamp{1, 2}, w, false, &rows, &pool);
    df_entry_rows(3, time_stamp{1, 2}, sc, false, &rows, &pool);
    ASSERT_EQ(2u, rows.size());
    if (last != nullptr) {
      EXPECT_EQ(last, rows[0].values.data()) << "batch " << batch;
      EXPECT_EQ(last_scalar, rows[1].values.data()) << "batch " << batch;
    }
    EXPECT_EQ(0u, pool.size());
    EXPECT_EQ(plain[0].values, rows[0].values);
    EXPECT_EQ(plain[1].values, rows[1].values);
    EXPECT_EQ(write(DF_CSV, plain, 0), write(DF_CSV, rows, 0));
    EXPECT_EQ(write(DF_JSON, plain, 0), write(DF_JSON, rows, 0));
  }
  delete w.data;
  delete sc.data;

  // A big buffer kept but not taken is gone with the next refill, so that
  // the big ones hold no more than the last batch did; a small one stays.
  pool.refill(&rows);
  ASSERT_EQ(2u, pool.size());
  std::vector<DfRow> none;
  pool.refill(&none);
  EXPECT_EQ(1u, pool.size());
}

// A big request gets the smallest kept big buffer that holds it, or a new
// one; a small request the last small buffer kept, or a new one; the
// small ones kept are bounded in bytes.
TEST(DaqfetchOutput, ValuePoolGivesTheSmallestBufferThatFits) {
  std::vector<DfRow> rows(3);
  rows[0].values.assign(8 * DfValuePool::kMinValues, 1.0);
  rows[1].values.assign(2 * DfValuePool::kMinValues, 1.0);
  rows[2].values.assign(DfValuePool::kMinValues - 1, 1.0);
  const double* big = rows[0].values.data();
  const double* mid = rows[1].values.data();
  const double* small = rows[2].values.data();
  DfValuePool pool;
  pool.refill(&rows);
  ASSERT_EQ(3u, pool.size());
  std::vector<double> a = pool.take(DfValuePool::kMinValues + 1);
  EXPECT_EQ(mid, a.data());
  EXPECT_TRUE(a.empty());
  std::vector<double> b = pool.take(16 * DfValuePool::kMinValues);
  EXPECT_EQ(0u, b.capacity());
  EXPECT_EQ(2u, pool.size());
  std::vector<double> c = pool.take(3 * DfValuePool::kMinValues);
  EXPECT_EQ(big, c.data());
  std::vector<double> d = pool.take(5);
  EXPECT_EQ(small, d.data());
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(0u, pool.size());
  EXPECT_EQ(0u, pool.take(5).capacity());

  // Small buffers beyond the bound are dropped, not kept.
  const size_t each = DfValuePool::kMinValues - 1;
  const size_t fit = DfValuePool::kMaxSmallBytes / (each * sizeof(double));
  std::vector<DfRow> many(fit + 8);
  for (DfRow& r : many) r.values.assign(each, 2.0);
  pool.refill(&many);
  EXPECT_LT(pool.size(), fit + 1);
  EXPECT_GT(pool.size(), fit / 2);
}

// Every number text reads back as the value it was made from: a single-
// precision value as the same float, any other as the same double; whole
// numbers stay integers.
TEST(DaqfetchOutput, NumberTextsReadBackAsTheSameValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<float> singles = {
      0.1f,     -0.3f,       1e-5f,      3.4028235e38f, 1.17549435e-38f,
      1.4e-45f, 16777216.0f, 123456.79f, -2.5f,         7.0f};
  const std::vector<double> doubles = {
      0.1, 1.0 / 3, -2.2250738585072014e-308, 1e300, 123456789.123456789, 4.9e-324, 1e15, -42.0};
  for (bool single : {true, false}) {
    DfRow r = row("V", {});
    r.single = single;
    if (single)
      r.values.assign(singles.begin(), singles.end());
    else
      r.values.assign(doubles.begin(), doubles.end());
    const std::string csv = write(DF_CSV, {r});
    const std::string line = csv.substr(csv.find('\n') + 1);
    // event,time,channel,kind,count,values,attributes,units,subchannel
    std::string field;
    std::istringstream in(line);
    for (int i = 0; i < 6; i++) std::getline(in, field, ',');
    std::istringstream vs(field);
    std::string text;
    size_t i = 0;
    for (; vs >> text; i++) {
      ASSERT_LT(i, r.values.size()) << field;
      if (single)
        EXPECT_EQ(singles[i], strtof(text.c_str(), nullptr)) << text;
      else
        EXPECT_EQ(doubles[i], strtod(text.c_str(), nullptr)) << text;
    }
    EXPECT_EQ(r.values.size(), i) << field;
    nlohmann::json j = nlohmann::json::parse(write(DF_JSON, {r}));
    ASSERT_EQ(r.values.size(), j["values"].size());
    for (size_t k = 0; k < r.values.size(); k++) {
      EXPECT_TRUE(j["values"][k].is_number_float()) << j["values"][k];
      if (single)
        EXPECT_EQ(singles[k], static_cast<float>(j["values"][k].get<double>()));
      else
        EXPECT_EQ(doubles[k], j["values"][k].get<double>());
    }
  }
  // Whole values print as integers in CSV; JSON has no number for the rest.
  DfRow w = row("W", {7, -3, 1e20, NAN, inf});
  w.single = true;
  EXPECT_NE(std::string::npos, write(DF_CSV, {w}).find(",5,7 -3 1e+20 nan inf,"))
      << write(DF_CSV, {w});
  nlohmann::json j = nlohmann::json::parse(write(DF_JSON, {w}));
  EXPECT_EQ(7.0, j["values"][0]);
  EXPECT_EQ(1e20, j["values"][2]);
  EXPECT_TRUE(j["values"][3].is_null());
  EXPECT_TRUE(j["values"][4].is_null());
  DfRow n = row("I", {-5, 2147483647});
  n.ints = true;
  j = nlohmann::json::parse(write(DF_JSON, {n}));
  EXPECT_TRUE(j["values"][1].is_number_integer());
  EXPECT_EQ(2147483647, j["values"][1]);
}

// Single-precision values read in place write the same text as the same
// values copied to doubles, in every form: whole, negative zero, the
// largest with a fraction, the first past it, the limits of an int, not
// finite.
TEST(DaqfetchOutput, FloatsReadInPlaceWriteAsTheirCopies) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> v = {0.1f,
                                -0.3f,
                                7.0f,
                                -3.0f,
                                0.0f,
                                -0.0f,
                                8388607.5f,
                                -8388607.5f,
                                8388608.0f,
                                16777216.0f,
                                -2147483648.0f,
                                2147483648.0f,
                                1e20f,
                                3.4028235e38f,
                                1.4e-45f,
                                123456.79f,
                                NAN,
                                -inf,
                                inf};
  DfRow copied = row("W", std::vector<double>(v.begin(), v.end()));
  copied.single = true;
  DfRow in_place = row("W", {});
  in_place.single = true;
  in_place.floats = v.data();
  in_place.nfloats = v.size();
  for (DfFormat fmt : {DF_CSV, DF_JSON, DF_TABLE})
    EXPECT_EQ(write(fmt, {copied}, 0), write(fmt, {in_place}, 0)) << fmt;
}

// A long row (formatted in parts) holds every value once, in order, in
// each form.
TEST(DaqfetchOutput, LongRowHoldsEveryValueInOrder) {
  DfRow r = row("WF", {});
  r.single = true;
  const size_t n = 300007;
  for (size_t i = 0; i < n; i++) r.values.push_back(static_cast<float>(i % 9973) * 0.37f - 5.0f);
  const std::string csv = write(DF_CSV, {r});
  const std::string line = csv.substr(csv.find('\n') + 1);
  std::string field;
  std::istringstream in(line);
  for (int i = 0; i < 6; i++) std::getline(in, field, ',');
  std::istringstream vs(field);
  std::string text;
  size_t i = 0;
  for (; vs >> text; i++) {
    ASSERT_LT(i, n);
    ASSERT_EQ(static_cast<float>(r.values[i]), strtof(text.c_str(), nullptr)) << i << " " << text;
  }
  EXPECT_EQ(n, i);
  nlohmann::json j = nlohmann::json::parse(write(DF_JSON, {r}));
  ASSERT_EQ(n, j["values"].size());
  for (size_t k = 0; k < n; k += 997)
    EXPECT_EQ(static_cast<float>(r.values[k]), static_cast<float>(j["values"][k].get<double>()));
  EXPECT_EQ(static_cast<float>(r.values[n - 1]),
            static_cast<float>(j["values"][n - 1].get<double>()));
}

// A batch of rows, which is formatted in parts on several cores when its
// rows hold many values between them, is written exactly as the same rows
// one call at a time: in order, each whole, the header once. Rows of
// different sizes (one long enough to be split on its own) and kinds move
// the part boundaries around.
TEST(DaqfetchOutput, BatchOfRowsIsWrittenAsTheRowsOneByOne) {
  std::vector<DfRow> rows;
  for (int i = 0; i < 120; i++) {
    const size_t n = i == 37 ? 40000 : static_cast<size_t>(1 + (i * 97) % 700);
    DfRow r = row("WF" + std::to_string(i % 7), {});
    r.event = static_cast<uint32_t>(1000 + i);
    r.time = time_stamp{1768467600u + static_cast<uint32_t>(i / 10), static_cast<uint32_t>(i)};
    r.ints = i % 5 == 0;
    r.single = i % 3 == 0;
    for (size_t k = 0; k < n; k++)
      r.values.push_back(r.ints ? static_cast<double>(k * i) : (k + 0.125) * (i + 1) / 7.0);
    if (i % 4 == 0) r.attrs.push_back({"start", i * 0.5});
    rows.push_back(r);
  }
  for (DfFormat fmt : {DF_CSV, DF_JSON, DF_TABLE}) {
    SCOPED_TRACE(fmt);
    const std::string whole = write(fmt, rows, 0);
    const std::string one_by_one = written([&](FILE* f) {
      bool header = false;
      for (const DfRow& r : rows)
        if (!df_write_rows(f, fmt, {r}, &header, 0)) return false;
      return true;
    });
    EXPECT_EQ(line_count(one_by_one), line_count(whole));
    EXPECT_TRUE(one_by_one == whole) << "the batch's text differs from the rows' one by one";
  }
}

// Batches formatted on the format threads come back in the order they were
// started, and their texts, written one after the other, are what one
// df_write_rows of all their rows writes: the header once, before the
// first batch with rows (an empty batch has no text). A queue that goes
// away with batches in work waits for them.
TEST(DaqfetchOutput, BatchQueueGivesTheTextsOfWriteRowsInOrder) {
  std::vector<std::vector<DfRow>> batches(40);
  std::vector<DfRow> all;
  for (size_t b = 1; b < batches.size(); b++) {
    if (b == 17) continue;  // an empty batch among the others
    for (size_t i = 0; i < 1 + b % 5; i++) {
      DfRow r = row("CH" + std::to_string(b), {});
      r.event = static_cast<uint32_t>(b * 10 + i);
      r.single = b % 2 == 0;
      for (size_t k = 0; k < 50 + 37 * b; k++) r.values.push_back((k + 0.3) * 1.7 / (b + 1));
      batches[b].push_back(r);
      all.push_back(r);
    }
  }
  for (DfFormat fmt : {DF_CSV, DF_JSON, DF_TABLE}) {
    SCOPED_TRACE(fmt);
    DfBatchQueue q(fmt, 0);
    EXPECT_EQ(nullptr, q.oldest());
    EXPECT_FALSE(q.oldest_ready());
    bool header = false;
    std::string texts;
    for (const std::vector<DfRow>& rows : batches) {
      DfBatch* b = q.fresh();
      EXPECT_TRUE(b->rows.empty() && b->text.empty());
      b->rows = rows;
      q.start(b, &header);
      if (q.in_work() < DfBatchQueue::depth()) continue;
      ASSERT_NE(nullptr, q.oldest());
      EXPECT_TRUE(q.oldest_ready());
      texts += q.oldest()->text;
      q.pop();
    }
    while (DfBatch* b = q.oldest()) {
      texts += b->text;
      q.pop();
    }
    EXPECT_EQ(0u, q.in_work());
    EXPECT_FALSE(q.oldest_ready());
    EXPECT_EQ(fmt != DF_JSON, header);
    const std::string whole = write(fmt, all, 0);
    EXPECT_EQ(line_count(whole), line_count(texts));
    EXPECT_TRUE(whole == texts) << "the queue's texts differ from the rows written at once";
    DfBatchQueue left(fmt, 0);
    for (int i = 0; i < 3; i++) {
      DfBatch* b = left.fresh();
      b->rows = batches[static_cast<size_t>(30 + i)];
      left.start(b, &header);
    }
    EXPECT_EQ(3u, left.in_work());
  }
}

// The JSON line is the object the JSON library would make of the row: every
// key, an attribute named like a field replacing it, names escaped.
TEST(DaqfetchOutput, JsonLineHoldsWhatTheJsonLibraryWouldMake) {
  DfRow r = row("C\\H\"\t\u00b5", {1.25, -0.5});
  r.kind = "gspectrum";
  r.attrs = {{"start", 0.1f}, {"inc", 2},    {"a key", -1e-7},
             {"kind", 3},     {"zz", 1e300}, {"start", 4}};
  nlohmann::json want;
  want["event"] = r.event;
  want["time"] = df_time_text(r.time);
  want["channel"] = r.channel;
  want["kind"] = r.kind;
  want["values"] = r.values;
  want["units"] = "";
  for (const auto& a : r.attrs) want[a.first] = a.second;
  DfRow plain = row("BPM.X", {3});
  plain.kind = "scalar";
  nlohmann::json want_plain = {{"event", 42},        {"time", "2026-01-15T09:00:00.250000Z"},
                               {"channel", "BPM.X"}, {"kind", "scalar"},
                               {"units", ""},        {"values", {3.0}}};
  const std::string s = write(DF_JSON, {r, plain});
  ASSERT_EQ(2u, line_count(s)) << s;
  EXPECT_EQ(want, nlohmann::json::parse(s.substr(0, s.find('\n'))));
  EXPECT_EQ(want_plain, nlohmann::json::parse(s.substr(s.find('\n') + 1)));
  // Keys come in sorted order, as the JSON library writes them.
  EXPECT_EQ(want_plain.dump() + "\n", s.substr(s.find('\n') + 1));
}

// The pixel sum is exact for an image larger than a 32-bit sum of its bytes
// can hold.
TEST(DaqfetchOutput, PixelSumOfALargeImageIsExact) {
  const int len = (1 << 24) + 4099;
  std::vector<unsigned char> px(static_cast<size_t>(len), 255);
  px[0] = 1;
  IMH h{};
  h.width = len;
  h.height = 1;
  h.bpp = 1;
  DfEntry e;
  e.name = "IMG";
  e.data = new EqData();
  e.data->set_image(px.data(), len, &h);
  std::vector<DfRow> rows;
  df_entry_rows(1, time_stamp{1, 0}, e, false, &rows);
  delete e.data;
  ASSERT_EQ(1u, rows.size());
  double sum = -1;
  for (const auto& a : rows[0].attrs)
    if (a.first == "pixel_sum") sum = a.second;
  EXPECT_EQ(255.0 * (len - 1) + 1, sum);
}

// What the channel list says reaches CSV and JSON; counts and sizes are
// integers in JSON, settings keep their kind.
TEST(DaqfetchOutput, UnitsSubchannelsBitsAndIntegerAttributes) {
  DfRow r = row("ROI.CAM1_PROJ_X", {1.5});
  r.units = "mm, as \"set\"";
  r.subchannel = "PROJ_X";
  r.attrs = {{"width", 32}, {"status", 0}, {"start", 0}, {"inc", 0.25}};
  r.has_bits = true;
  r.bits = {"BEAM_ON", "VAC_OK"};
  nlohmann::json j = nlohmann::json::parse(write(DF_JSON, {r}));
  EXPECT_EQ("mm, as \"set\"", j["units"]);
  EXPECT_EQ("PROJ_X", j["subchannel"]);
  EXPECT_EQ((std::vector<std::string>{"BEAM_ON", "VAC_OK"}), j["bits"]);
  EXPECT_TRUE(j["width"].is_number_integer());
  EXPECT_TRUE(j["status"].is_number_integer());
  EXPECT_TRUE(j["start"].is_number_float()) << "a setting stays a float even when whole";
  EXPECT_EQ(0.25, j["inc"]);
  EXPECT_EQ(
      "event,time,channel,kind,count,values,attributes,units,subchannel\n"
      "42,2026-01-15T09:00:00.250000Z,ROI.CAM1_PROJ_X,waveform,1,1.5,"
      "width=32 status=0 start=0 inc=0.25 bits=BEAM_ON|VAC_OK,\"mm, as \"\"set\"\"\",PROJ_X\n",
      write(DF_CSV, {r}));
  // Without a description the keys are there, empty, or not at all.
  j = nlohmann::json::parse(write(DF_JSON, {row("X", {1})}));
  EXPECT_EQ("", j["units"]);
  EXPECT_FALSE(j.contains("subchannel"));
  EXPECT_FALSE(j.contains("bits"));
}

}  // namespace
