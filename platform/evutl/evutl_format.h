// Sizes of the payload records of kor5_evutl.h, shared by the decoders and
// the encoders so that both read and write one format.
#ifndef KOR5_EVUTL_FORMAT_H
#define KOR5_EVUTL_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kor5_event_layout.h"
#include "kor5_util.h"

namespace kor5fmt {

constexpr size_t kSpectHead = 16;    // type 13: start, inc, points, nsub
constexpr size_t kRoiEntry = 16;     // types 25, 26: start, inc, points, first
constexpr size_t kGSpectEntry = 24;  // type 27: start, inc, groups, size, group_inc, first
constexpr size_t kGSpectStat = sizeof(kor5_spect_statistics_2010);
constexpr size_t kUpdName = 80;
constexpr size_t kUpdEntry = 92;  // type 33: name[80], status, time, value
constexpr size_t kImgHead = sizeof(kor5_image_ext_frame_head);
constexpr size_t kSlowName = 80;
constexpr size_t kSlowEntry = 96;  // name[80], time (8), evid, value
constexpr size_t kSlowHead = sizeof(kor5_daq_slow_data_header);

template <typename T>
inline T rd(const void* base, size_t off) {
  return kor5util::load<T>(static_cast<const char*>(base) + off);
}

template <typename T>
inline void wr(void* base, size_t off, T v) {
  memcpy(static_cast<char*>(base) + off, &v, sizeof v);
}

}  // namespace kor5fmt

#endif
