/*
 * Adapts the fetch tool's data to the HDF5 writer and keeps no state of its own: the open file and
 * its counters live in the H5Export that the caller passes in. Records go through df_h5_write
 * first; df_h5_finish then reads the counters and closes the file.
 */
#include "daqfetch_hdf5.h"

#include <string.h>

#include <nlohmann/json.hpp>

#include "kor5_xml.h"

bool df_h5_compression(const std::string& name, H5xCompression* out) {
  static const struct {
    const char* name;
    H5xCompression c;
  } kNames[] = {{"none", H5X_NONE}, {"gzip", H5X_GZIP}, {"shuffle-gzip", H5X_SHUFFLE_GZIP}};
  for (const auto& k : kNames)
    if (name == k.name) {
      *out = k.c;
      return true;
    }
  return false;
}

bool df_h5_write(H5Export* w, uint32_t ev, time_stamp t, const std::vector<DfEntry>& e) {
  // Entries borrow the data and slow pointers from `e`, and `v` itself ends with this call.
  std::vector<H5xEntry> v(e.size());
  for (size_t i = 0; i < e.size(); i++) {
    v[i].name = e[i].name;
    v[i].dtype = e[i].dtype;
    v[i].data = e[i].data;
    v[i].slow = e[i].slow.empty() ? nullptr : e[i].slow.data();
  }
  return w->write(ev, t, v.data(), v.size());
}

std::vector<H5xDescription> df_h5_descriptions(const std::vector<chan_descr_2010*>& list) {
  std::vector<H5xDescription> v;
  for (const chan_descr_2010* d : list) {
    if (d == nullptr) continue;
    H5xDescription x;
    // strnlen stops at the array's size, so a name that fills it without a terminating zero is not
    // read past.
    x.name.assign(d->name, strnlen(d->name, sizeof d->name));
    x.units.assign(d->units, strnlen(d->units, sizeof d->units));
    x.description.assign(d->descr, strnlen(d->descr, sizeof d->descr));
    x.subchannels = d->subchannels;
    v.push_back(x);
  }
  return v;
}

bool df_h5_finish(H5Export* w, const nlohmann::json& manifest, int status, std::string* err) {
  // A copy, so the caller's manifest does not gain the "hdf5" key.
  nlohmann::json m = manifest;
  const H5xStats st = w->stats();
  m["hdf5"] = {{"records", st.records},         {"rows", st.rows},
               {"groups", st.groups},           {"skipped_entries", st.skipped},
               {"value_bytes", st.value_bytes}, {"max_buffered_bytes", st.max_buffered_bytes},
               {"flushes", st.flushes}};
  // With the default handler, dump would throw on invalid UTF-8.
  const std::string text = m.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (manifest.contains("request") && manifest["request"].is_string())
    w->set_request(manifest["request"].get<std::string>());
  w->set_manifest(text);
  std::string reason = "the fetch failed";
  if (manifest.contains("error") && manifest["error"].is_string())
    reason = manifest["error"].get<std::string>();
  const bool complete = w->finish(status == 0, reason);
  // A failed run, say status 2, returns true whatever finish gave, and leaves *err alone.
  if (status == 0 && !complete) {
    *err = w->error();
    return false;
  }
  return true;
}
