// daqfetch's HDF5 output: its records and channel descriptions handed to
// the shared writer, and the run's end turned into the file's status.
#ifndef DAQFETCH_HDF5_H
#define DAQFETCH_HDF5_H

#include <stdint.h>

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daqfetch_output.h"
#include "h5export.h"

struct chan_descr_2010;

// Compression names of --compression, and their writer setting. False for
// an unknown name.
bool df_h5_compression(const std::string& name, H5xCompression* out);

// Appends one record. True on success.
bool df_h5_write(H5Export* w, uint32_t ev, time_stamp t, const std::vector<DfEntry>& e);

std::vector<H5xDescription> df_h5_descriptions(const std::vector<chan_descr_2010*>& list);

// Ends the file with the run's manifest and request: complete when the run
// ended with `status` 0, else incomplete with the manifest's error line.
// True when the file holds what the status says; else *err says why.
bool df_h5_finish(H5Export* w, const nlohmann::json& manifest, int status, std::string* err);

#endif
