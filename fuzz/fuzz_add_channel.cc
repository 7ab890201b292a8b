// The request builder fed with the texts a user types: channel texts in the
// NAME@start@length@inc@func form, file names and the text setters.
//
// Input: texts separated by NUL bytes. A text whose first byte is below 8
// goes to the setter that byte names (the byte is not part of the text);
// any other text is a channel text. The request that results is written as
// a document and read back: channel and file names made of printable
// characters must come back exactly, so that no name can break the
// document it travels in.
#include <vector>

#include "eq_daq_connect.h"
#include "fuzz_request_common.h"

namespace {

bool printable(const char* s) {
  for (; *s != '\0'; s++)
    if (*s < 0x20 || *s > 0x7E) return false;
  return true;
}

// What the text setters accept: a text of 1 to max - 1 characters.
void check_setter(int r, const std::string& t, size_t max) {
  bool ok = !t.empty() && t.size() < max;
  FUZZ_CHECK(r == (ok ? 0 : -1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (pos <= all.size() && texts.size() < 64) {
    size_t nul = all.find('\0', pos);
    if (nul == std::string::npos) nul = all.size();
    texts.push_back(all.substr(pos, nul - pos));
    pos = nul + 1;
  }

  EqDAQconnect con(nullptr, "KOR5");
  daq_server_request* req = con.get_server_request();
  std::vector<std::string> names, files;
  for (std::string& t : texts) {
    int sel = !t.empty() && static_cast<unsigned char>(t[0]) < 8 ? t[0] : -1;
    if (sel >= 0) t.erase(0, 1);
    char* p = &t[0];
    switch (sel) {
      case 0:
        check_setter(con.set_experiment(p), t, 32);
        break;
      case 1:
        check_setter(con.set_data_dir(p), t, 1024);
        break;
      case 2:
        check_setter(con.set_ctl_dir(p), t, 1024);
        break;
      case 3:
        check_setter(con.set_conf_file(p), t, 1024);
        break;
      case 4:
        check_setter(con.set_start_time(p), t, 32);
        break;
      case 5:
        check_setter(con.set_stop_time(p), t, 32);
        break;
      case 6: {
        int r = con.add_file(p);
        FUZZ_CHECK(r == (t.empty() ? -1 : 0));
        if (r == 0) files.push_back(t);
        break;
      }
      default: {
        size_t before = req->chan_list.size();
        int r = con.add_channel(p);
        if (t.empty()) {
          FUZZ_CHECK(r == -1);
          FUZZ_CHECK(req->chan_list.size() == before);
          break;
        }
        FUZZ_CHECK(r == 0);
        FUZZ_CHECK(req->chan_list.size() == before + 1);
        // The name is the text before the first at sign.
        std::string name = t.substr(0, t.find('@'));
        daq_channel_entry* e = req->chan_list.back();
        FUZZ_CHECK(e != nullptr && e->name != nullptr && name == e->name);
        names.push_back(name);
        break;
      }
    }
  }
  fuzz::check_request(req);

  bool plain = printable(req->exp) && printable(req->ddir) && printable(req->cdir) &&
               printable(req->conf_file) && printable(req->t_start) && printable(req->t_stop);
  for (daq_channel_entry* e : req->chan_list) plain = plain && printable(e->name);
  for (char* f : req->file_list) plain = plain && printable(f);
  if (plain) {
    std::string doc;
    create_xml_daq_request(req, doc, 1);
    daq_server_request back;
    clean_request(&back);
    int r = parse_daq_request(&doc[0], &back);
    bool same =
        r == 0 && back.chan_list.size() == names.size() && back.file_list.size() == files.size();
    for (size_t i = 0; same && i < names.size(); i++) same = names[i] == back.chan_list[i]->name;
    for (size_t i = 0; same && i < files.size(); i++) same = files[i] == back.file_list[i];
    if (!same) fprintf(stderr, "read back %d from:\n%s\n", r, doc.c_str());
    FUZZ_CHECK(same);
    clean_request(&back);
  }
  return 0;
}
