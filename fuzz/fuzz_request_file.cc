// The request document read from a file, as request validation reads a
// request's configuration file: the input is written to a temporary file.
#include "fuzz_request_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = fuzz::temp_path("request_file");
  if (fuzz::write_file(path, data, size)) return 0;
  // Zero-filled, as validation hands it over: only what the file names is
  // filled in.
  daq_server_request req;
  clean_request(&req);
  req.id = 0;
  req.run_first = req.run_last = 0;
  req.scan_mode = req.comm_mode = req.req_type = 0;
  req.exp[0] = '\0';
  std::string name(path);
  int r = parse_daq_request_from_file(&name[0], &req);
  fuzz::check_request_result(r);
  fuzz::check_request(&req);
  clean_request(&req);
  return 0;
}
