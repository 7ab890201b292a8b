// Builds an archive request, writes its XML document, reads it back,
// validates it, and prints both records.
//
//   request_roundtrip            prints the document and the two dumps
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "daq_server_util.h"

// Adds a channel; -1 leaves a selection parameter unset.
static void add_channel(daq_server_request* r, const char* name, int start, int length) {
  daq_channel_entry* e = static_cast<daq_channel_entry*>(calloc(1, sizeof(daq_channel_entry)));
  if (e == nullptr) return;
  e->name = strdup(name);
  e->prms.start = start;
  e->prms.length = length;
  e->prms.inc = -1;
  e->prms.func = -1;
  e->prms.tstart = e->prms.tlength = e->prms.tinc = -1.0f;
  r->chan_list.push_back(e);
}

int main() {
  // 1. Fill a request. Records are cleaned before first use: that sets the
  //    defaults (experiment "linac", scan all, push mode, data request).
  daq_server_request request;
  clean_request(&request);
  request.id = 4711;
  snprintf(request.t_start, sizeof request.t_start, "2024-3-15T8:30:0");
  snprintf(request.t_stop, sizeof request.t_stop, "2024-3-15T9:0:0");
  add_channel(&request, "LINAC/BPM1/X", -1, -1);
  add_channel(&request, "LINAC/TOROID/WF", 0, 100);

  // 2. Write its document: what a client sends to a DAQ server.
  std::string xml;
  create_xml_daq_request(&request, xml, 1);
  printf("--- request document ---\n%s", xml.c_str());

  // 3. Read it back, as a DAQ server does.
  daq_server_request back;
  clean_request(&back);
  int rc = parse_daq_request(&xml[0], &back);
  if (rc != 0) {
    printf("parse_daq_request failed: %d\n", rc);
    clean_request(&back);
    clean_request(&request);
    return 1;
  }

  // 4. Validate it: this also turns the time texts into seconds.
  rc = validate_daq_request(&back, false);
  printf("--- validate_daq_request: %d, same_requests: %d ---\n", rc,
         same_requests(&back, &request));

  // 5. Both records, as the dumps show them.
  print_daq_request(&request);
  print_daq_request(&back);

  // Every holder cleans its records: that frees their items.
  clean_request(&back);
  clean_request(&request);
  return rc == 0 ? 0 : 1;
}
