// The request document read from memory, as a DAQ server reads what a client
// sends: any bytes, made into a NUL-terminated text.
#include "fuzz_request_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  daq_server_request req;
  clean_request(&req);
  int r = parse_daq_request(&text[0], &req);
  fuzz::check_request_result(r);
  fuzz::check_request(&req);
  clean_request(&req);
  return 0;
}
