// The three event shapes the client-path benchmarks stream, each made once
// with the event builder and then only re-stamped (event number and time)
// before it is sent again.
#ifndef AF_BENCH_EVENT_SHAPES_H
#define AF_BENCH_EVENT_SHAPES_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "kor5_event_layout.h"
#include "kor5_evutl.h"

namespace afbench {

enum Shape { kScalar = 0, kWaveform = 1, kImage = 2 };

const int kWaveformChannels = 16;
const int kWaveformSamples = 4096;
const int kImageChannels = 2;
const int kImageWidth = 1024;
const int kImageHeight = 1024;
const int kImageBytesPerPixel = 2;  // 2 MiB per image

inline const char* shape_name(Shape s) {
  return s == kScalar ? "scalar" : s == kWaveform ? "waveform_16x4096" : "image_2x2MiB";
}

inline int shape_channels(Shape s) {
  return s == kScalar ? 1 : s == kWaveform ? kWaveformChannels : kImageChannels;
}

// One event of the shape; *payload receives its sample / image bytes.
inline std::vector<char> build_event(Shape s, size_t* payload) {
  Kor5EventBuilder b;
  b.begin(1, time_stamp{1700000000u, 0});
  if (s == kScalar) {
    b.add_scalar("BPM.X", 1.25f);
  } else if (s == kWaveform) {
    std::vector<float> v(kWaveformSamples);
    for (int i = 0; i < kWaveformSamples; i++) v[i] = 0.001f * static_cast<float>(i);
    for (int c = 0; c < kWaveformChannels; c++) {
      char name[32];
      snprintf(name, sizeof name, "ADC.WF%02d", c);
      b.add_float_waveform(name, v.data(), kWaveformSamples);
    }
  } else {
    kor5_image_ext_frame_head fh;
    memset(&fh, 0, sizeof fh);
    fh.width = kImageWidth;
    fh.height = kImageHeight;
    fh.aoi_width = kImageWidth;
    fh.aoi_height = kImageHeight;
    fh.bpp = kImageBytesPerPixel;
    fh.ebitpp = 16;
    fh.length = kImageWidth * kImageHeight * kImageBytesPerPixel;
    std::vector<unsigned char> px(static_cast<size_t>(fh.length));
    for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<unsigned char>(i * 7);
    for (int c = 0; c < kImageChannels; c++) {
      char name[32];
      snprintf(name, sizeof name, "CAM%d.IMAGE", c);
      b.add_image(name, fh, px.data());
    }
  }
  std::vector<char> out = b.finish();
  *payload = b.payload_bytes();
  return out;
}

// Event number `ev` and a time that grows with it, into the event header
// and the server block header of an event made by build_event.
inline void stamp_event(char* ev_buf, uint32_t ev) {
  time_stamp t{1700000000u + ev / 1000000u, ev % 1000000u};
  memcpy(ev_buf + offsetof(kor5_eventheader, event_number), &ev, sizeof ev);
  memcpy(ev_buf + offsetof(kor5_eventheader, event_time), &t, sizeof t);
  char* sb = ev_buf + KOR5_EVHEAD_SIZE;
  int32_t mp = static_cast<int32_t>(ev);
  memcpy(sb + offsetof(kor5_serv_block_head_2010, time), &t, sizeof t);
  memcpy(sb + offsetof(kor5_serv_block_head_2010, mpulse), &mp, sizeof mp);
}

// The server's end of data: an event without blocks whose number is
// negative (-3, the end of the time period).
inline std::vector<char> build_end_event() {
  Kor5EventBuilder b;
  b.begin(static_cast<uint32_t>(-3), time_stamp{1800000000u, 0});
  return b.finish();
}

}  // namespace afbench

#endif
