// The channel-description list as the XML library reads it out of a reply.
// A list that reads cleanly is written again and must read back to as many
// descriptions: what the reader accepts, the writer can carry.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kor5_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<chan_descr_2010*> list;
  int r = parse_descr_list_read(&text[0], &list, false, false);
  for (chan_descr_2010* d : list) {
    FUZZ_CHECK(d != nullptr);
    FUZZ_CHECK(fuzz::terminated(d->name, sizeof d->name));
    FUZZ_CHECK(fuzz::terminated(d->type_name, sizeof d->type_name));
    FUZZ_CHECK(fuzz::terminated(d->units, sizeof d->units));
    FUZZ_CHECK(fuzz::terminated(d->descr, sizeof d->descr));
    for (bit_descr* b : d->bits) {
      FUZZ_CHECK(b != nullptr);
      FUZZ_CHECK(fuzz::terminated(b->name, sizeof b->name));
      FUZZ_CHECK(fuzz::terminated(b->descr, sizeof b->descr));
    }
  }
  if (r == 0 && !list.empty()) {
    std::string out;
    int w = dump_chan_desr(&list, nullptr, DUMP_XML_FILE, 0, -1, &out, nullptr);
    FUZZ_CHECK(w == 0);
    std::vector<chan_descr_2010*> again;
    int r2 = parse_descr_list_read(&out[0], &again, false, false);
    if (r2 != 0 || again.size() != list.size()) {
      fprintf(stderr, "re-read: %d, %zu of %zu descriptions\n%s\n", r2, again.size(), list.size(),
              out.c_str());
      FUZZ_CHECK(!"a written list reads back whole");
    }
    free_chan_descr_list(&again);
  }
  free_chan_descr_list(&list);
  return 0;
}
