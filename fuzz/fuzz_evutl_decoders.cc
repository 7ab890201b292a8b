// Every decoder of outside bytes in the utility libraries, chosen by the
// first input byte:
//   0  the channel-block decoders of the event utility library, on one block
//   1  the slow-block accessors
//   2  the date reader and the catalog-directory lookup into a small buffer
//   3  the control-system container's wire form (EqData::decode)
//
// Channel blocks. After the selector come a type byte (below the table's
// size it replaces the block's type word with a known type, so that the
// fuzzer reaches every decoder quickly; otherwise the input's word stays)
// and a length byte (bit 0: keep the input's ldata, however it lies, as
// long as the buffer holds it; else ldata is the block's size; bit 1:
// convert with a view or a copy). The block is copied into exactly ldata
// bytes, so that a decoder reading past ldata is caught. Every pointer a
// decoder hands out must lie inside the block with all it describes.
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "eq_client.h"
#include "fuzz_util.h"
#include "kor5_evutl.h"

namespace {

const int32_t kTypes[] = {KOR5_BLOCK_FLOAT_WF,
                          KOR5_BLOCK_SCALAR,
                          KOR5_BLOCK_INT_ARRAY,
                          KOR5_BLOCK_RAW,
                          KOR5_BLOCK_SPECT,
                          KOR5_BLOCK_NAMVAL,
                          KOR5_BLOCK_IMG_EXT,
                          KOR5_BLOCK_IMG_ROI2,
                          KOR5_BLOCK_IMG_ROI3,
                          KOR5_BLOCK_GSPECT,
                          KOR5_UPD_BLOCK_2010,
                          (7 << 16) | KOR5_BLOCK_SPECT,
                          0,
                          -1,
                          99};
const size_t kNTypes = sizeof kTypes / sizeof kTypes[0];

volatile float g_sink;  // keeps the reads of decoded samples

bool inside(const void* p, size_t len, const char* b, size_t n) {
  const char* c = static_cast<const char*>(p);
  return c >= b && c <= b + n && len <= static_cast<size_t>(b + n - c);
}

void spectra(kor5_serv_block_subhead_2010* sub, int bt, const char* b, size_t L) {
  int n0 = get_channel_number(bt, nullptr);
  int n1 = get_channel_number(bt, sub);
  int n = n0 > n1 ? n0 : n1;
  if (n > 140) n = 140;
  for (int k = 0; k < n; k++) {
    const char* cn = get_chan_name(bt, k);
    FUZZ_CHECK(cn != nullptr);
    (void)strlen(cn);
    float start = 0, inc = 0, ginc = 0;
    int points = -1, groups = -1;
    kor5_spect_statistics_2010* stat = nullptr;
    if (get_spect_params_for_data_type_2010(sub, &start, &inc, nullptr, &points, &groups, &ginc,
                                            &stat, k))
      continue;
    FUZZ_CHECK(points >= 0 && groups >= 0);
    if (stat != nullptr) FUZZ_CHECK(inside(stat + k, sizeof *stat, b, L));
    float* v = get_pointer_to_data_2010(sub, k);
    if (v == nullptr) continue;
    size_t count = static_cast<size_t>(points) * static_cast<size_t>(groups);
    FUZZ_CHECK(count <= L / sizeof(float));
    FUZZ_CHECK(inside(v, count * sizeof(float), b, L));
    float s = 0;
    for (size_t i = 0; i < count; i++) s += v[i];
    g_sink = s;
  }
}

void block(fuzz::Input& in) {
  uint8_t tsel = in.byte();
  uint8_t lsel = in.byte();
  size_t n = in.size();
  size_t cap = n < KOR5_SUBHEAD_SIZE ? KOR5_SUBHEAD_SIZE : n;
  std::vector<char> tmp(cap, 0);
  if (n > 0) memcpy(tmp.data(), in.data(), n);
  kor5_serv_block_subhead_2010 sh;
  memcpy(&sh, tmp.data(), sizeof sh);
  if (tsel < kNTypes) sh.dtype = kTypes[tsel];
  int64_t L = (lsel & 1) != 0 ? sh.ldata : static_cast<int64_t>(cap);
  // The event walk never hands over a block longer than what it holds.
  if (L > static_cast<int64_t>(cap)) L = static_cast<int64_t>(cap);
  sh.ldata = static_cast<int32_t>(L);
  size_t alloc = L >= KOR5_SUBHEAD_SIZE ? static_cast<size_t>(L) : KOR5_SUBHEAD_SIZE;
  char* b = static_cast<char*>(malloc(alloc));
  FUZZ_CHECK(b != nullptr);
  memcpy(b, tmp.data(), alloc);
  memcpy(b, &sh, sizeof sh);
  kor5_serv_block_subhead_2010* sub = reinterpret_cast<kor5_serv_block_subhead_2010*>(b);
  size_t len = L >= KOR5_SUBHEAD_SIZE ? static_cast<size_t>(L) : 0;

  int32_t bt = 0, dt = 0;
  kor5_split_type_word(sh.dtype, &bt, &dt);
  (void)get_data_structure_type(bt);
  spectra(sub, bt, b, len);

  kor5_image_ext_frame_head fh;
  int nframes = 0;
  unsigned char* img = nullptr;
  if (!get_image_ext_params(sub, &fh, &nframes, &img)) {
    FUZZ_CHECK(len > 0 && fh.length >= 0);
    FUZZ_CHECK(inside(img, static_cast<size_t>(fh.length), b, len));
    unsigned s = 0;
    for (int i = 0; i < fh.length; i++) s += img[i];
    g_sink = static_cast<float>(s);
  }

  int nupd = get_number_of_upd_channels_2010(sub);
  if (nupd > 0) {
    FUZZ_CHECK(len > 0 && static_cast<size_t>(nupd) <= len / 92);
    for (int i = 0; i < nupd; i++) {
      char* name = nullptr;
      int status = 0;
      time_t tm = 0;
      float value = 0;
      if (get_update_params(sub, i, &name, &status, &tm, &value)) continue;
      FUZZ_CHECK(inside(name, 1, b, len));
      FUZZ_CHECK(memchr(name, '\0', static_cast<size_t>(b + len - name)) != nullptr);
    }
  }

  kor5_serv_block_head_2010 sbh;
  memset(&sbh, 0, sizeof sbh);
  sbh.mpulse = 42;
  EqData* out = nullptr;
  int r = kor5_daq_to_eqdata(nullptr, (lsel & 4) != 0 ? &sbh : nullptr, sub, &out,
                             (lsel & 2) != 0 ? 1 : 0);
  if (r == 0) {
    FUZZ_CHECK(out != nullptr);
    EqData own;
    own.copy_from(out);
    for (int i = 0; i < own.length() && i < 100000; i++) g_sink = own.get_float(i);
    delete out;
  } else {
    FUZZ_CHECK(out == nullptr);
    FUZZ_CHECK(r == KOR5_EQD_ERR_ARG || r == KOR5_EQD_ERR_TYPE || r == KOR5_EQD_ERR_LENGTH ||
               r == KOR5_EQD_ERR_NOMEM);
  }
  free(b);
}

void slow(fuzz::Input& in) {
  size_t n = in.size();
  if (n < sizeof(kor5_daq_slow_data_header)) return;
  char* b = static_cast<char*>(malloc(n));
  FUZZ_CHECK(b != nullptr);
  memcpy(b, in.data(), n);
  kor5_daq_slow_data_header* h = reinterpret_cast<kor5_daq_slow_data_header*>(b);
  h->data_length = static_cast<uint32_t>(n);
  int len = kor5_slow_block_get_length(h);
  FUZZ_CHECK(len < 1 || static_cast<size_t>(len) <= n);
  int entries = kor5_slow_block_get_entries(h);
  FUZZ_CHECK(entries < 0 || static_cast<size_t>(entries) <= n / 96);
  for (int i = -1; i <= entries && i < 2048; i++) {
    const char* name = nullptr;
    time_stamp t;
    uint32_t evid;
    float v;
    bool bad = kor5_slow_block_get_entry(h, i, &name, &t, &evid, &v);
    if (i < 0 || i >= entries) FUZZ_CHECK(bad);
    if (!bad) {
      FUZZ_CHECK(inside(name, 1, b, n));
      FUZZ_CHECK(memchr(name, '\0', static_cast<size_t>(b + n - name)) != nullptr);
    }
  }
  (void)kor5_slow_block_get_first_time_s(h);
  (void)kor5_slow_block_get_first_time_us(h);
  (void)kor5_slow_block_get_first_evid(h);
  free(b);
}

void texts(fuzz::Input& in) {
  int size = in.byte();
  std::string t = in.rest_text();
  time_t sec = 0;
  (void)time_from_isodate2(t.c_str(), &sec);
  char* buf = static_cast<char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
  int sz = size;
  if (get_run_catalog_dir_name(0, buf, &sz, 0) == 0) {
    FUZZ_CHECK(size > 0 && fuzz::terminated(buf, static_cast<size_t>(size)));
  }
  free(buf);
}

void wire(fuzz::Input& in) {
  EqData d;
  if (d.decode(reinterpret_cast<const char*>(in.data()), in.size())) return;
  // What decodes, encodes again; the encoding decodes to the same encoding.
  std::string a, b;
  d.encode(&a);
  EqData e;
  FUZZ_CHECK(!e.decode(a.data(), a.size()));
  e.encode(&b);
  FUZZ_CHECK(a == b);
  EqData c;
  c.copy_from(&d);
  std::string cc;
  c.encode(&cc);
  FUZZ_CHECK(cc == a);
  (void)d.get_xml();
  for (int i = 0; i < d.length() && i < 4096; i++) {
    (void)d.get_float(i);
    (void)d.get_ustr(i);
    (void)d.get_spectrum(i);
    (void)d.get_gspectrum(i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 4) {
    case 0:
      block(in);
      break;
    case 1:
      slow(in);
      break;
    case 2:
      texts(in);
      break;
    default:
      wire(in);
      break;
  }
  return 0;
}
