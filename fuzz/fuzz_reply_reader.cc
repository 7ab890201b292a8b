// The reply document as a client reads a server's answer, with its channel-
// description block, then the reply check that hands out host and port.
#include <vector>

#include "fuzz_request_common.h"
#include "kor5_xml.h"

namespace {

void check_list(const std::vector<char*>& v) {
  for (char* s : v) {
    FUZZ_CHECK(s != nullptr);
    (void)strlen(s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  daq_server_reply rep;
  clean_reply(&rep);
  std::vector<chan_descr_2010*> vc;
  int r = parse_daq_reply(&text[0], &rep, &vc);
  FUZZ_CHECK(r >= -1);
  fuzz::check_request(&rep.request);
  FUZZ_CHECK(fuzz::terminated(rep.host, sizeof rep.host));
  FUZZ_CHECK(fuzz::terminated(rep.reason, sizeof rep.reason));
  check_list(rep.stat.nf_chan_list);
  check_list(rep.stat.nf_file_list);
  check_list(rep.stat.file_list);
  for (chan_descr_2010* d : vc) {
    FUZZ_CHECK(d != nullptr);
    FUZZ_CHECK(fuzz::terminated(d->name, sizeof d->name));
  }
  if (r == 0) {
    int port = -12345;
    char* host = nullptr;
    int v = validate_daq_reply(&rep, &port, &host);
    FUZZ_CHECK(v == 0 || v == -7 || v == -8 || v == -9);
    if (v == 0) {
      // The host handed out is the reply's own text.
      FUZZ_CHECK(host == rep.host);
      FUZZ_CHECK(port == rep.port);
    }
  }
  free_chan_descr_list(&vc);
  clean_reply(&rep);
  return 0;
}
