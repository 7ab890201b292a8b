// The HDF5 writer in the binary module: Dataset.to_hdf5 and fetch(...,
// hdf5=) hand their columns to the same writer daqfetch uses, so that the
// files have one layout and one piece of code writes them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "h5export.h"

namespace py = pybind11;

namespace {

// Kind and item size together pick the type, so int32 ('i', 4) gives H5X_I32, while int16, bool
// and complex arrays return false and leave *t unset. Byte order is not looked at here; check()
// tests it separately.
bool to_type(const py::dtype& d, H5xType* t) {
  const char k = d.kind();
  const size_t n = static_cast<size_t>(d.itemsize());
  if (k == 'u' && n == 1) *t = H5X_U8;
  else if (k == 'u' && n == 2) *t = H5X_U16;
  else if (k == 'u' && n == 4) *t = H5X_U32;
  else if (k == 'i' && n == 4) *t = H5X_I32;
  else if (k == 'i' && n == 8) *t = H5X_I64;
  else if (k == 'f' && n == 4) *t = H5X_F32;
  else if (k == 'f' && n == 8) *t = H5X_F64;
  else return false;
  return true;
}

// C-ordered native-endian array of a supported type with `rows` rows.
void check(const py::array& a, const char* what, size_t rows) {
  H5xType t;
  // The writer gets a bare data pointer with no strides, so a transposed or sliced view would be
  // read in the wrong order.
  if (!(a.flags() & py::array::c_style)) throw py::value_error(std::string(what) + ": not C-ordered");
  if (!to_type(a.dtype(), &t)) throw py::type_error(std::string(what) + ": unsupported dtype");
  if (a.dtype().byteorder() == '>') throw py::type_error(std::string(what) + ": big-endian");
  // ndim is tested first because shape(0) raises an index error of its own on a 0-d array.
  if (a.ndim() < 1 || static_cast<size_t>(a.shape(0)) != rows)
    throw py::value_error(std::string(what) + ": wrong number of rows");
}

// Python's H5Writer, around one H5Export. Arguments of the wrong form raise an exception, while a
// failure in the export itself comes back as false, with its text in error().
struct Writer {
  H5Export w;

  bool create(const std::string& path, bool force, const std::string& compression) {
    H5xOptions o;
    // The match is exact, and an unknown name throws before w.create is called.
    if (compression == "none") o.compression = H5X_NONE;
    else if (compression == "gzip") o.compression = H5X_GZIP;
    else if (compression == "shuffle-gzip") o.compression = H5X_SHUFFLE_GZIP;
    else throw py::value_error("compression: one of none, gzip, shuffle-gzip");
    return w.create(path, force, o);
  }

  // One channel's rows: event and time int64 [rows], values [rows, ...],
  // extras name -> [rows] arrays.
  bool append(const std::string& name, const std::string& kind, bool slow, py::array event,
              py::array time_us, py::array values, const py::dict& attrs, const py::dict& ints,
              const py::dict& extras) {
    // A 0-d event array counts as 0 rows here and is then refused by check().
    const size_t rows = static_cast<size_t>(event.ndim() ? event.shape(0) : 0);
    check(event, "event", rows);
    check(time_us, "time", rows);
    check(values, "values", rows);
    // check() lets through every type that to_type knows. The casts to int64_t below need exactly
    // this one, as an int32 array would be read past its end.
    if (event.dtype().kind() != 'i' || event.itemsize() != 8 || time_us.dtype().kind() != 'i' ||
        time_us.itemsize() != 8)
      throw py::type_error("event and time must be int64");
    H5xRows r;
    r.name = name;
    r.kind = kind;
    r.slow = slow;
    r.rows = rows;
    // The pointers in r are borrowed. The by-value array parameters hold references that keep the
    // data alive until this method returns.
    r.event = static_cast<const int64_t*>(event.data());
    r.time_us = static_cast<const int64_t*>(time_us.data());
    // The result can be ignored because check() has already accepted this dtype.
    to_type(values.dtype(), &r.type);
    // Only the shape of one row is passed on: values of shape (100, 2048) give {2048}, and a 1-d
    // array gives an empty shape.
    for (py::ssize_t i = 1; i < values.ndim(); i++) r.shape.push_back(values.shape(i));
    r.values = values.data();
    for (auto kv : attrs) r.attrs.push_back({py::str(kv.first), kv.second.cast<double>()});
    for (auto kv : ints) r.ints.push_back({py::str(kv.first), kv.second.cast<int64_t>()});
    // Holds a reference of its own to each extra array, so that x.data stays valid even if another
    // thread changes the dict while the GIL is released.
    std::vector<py::array> keep;
    for (auto kv : extras) {
      py::array a = kv.second.cast<py::array>();
      check(a, "extra column", rows);
      keep.push_back(a);
      H5xArray x;
      x.name = py::str(kv.first);
      to_type(a.dtype(), &x.type);
      x.data = a.data();
      r.extras.push_back(x);
    }
    // Everything that touches Python objects must come before this point. Being declared last,
    // nogil is destroyed first, so the GIL is held again when keep drops its references.
    py::gil_scoped_release nogil;
    return w.append_rows(r);
  }

  void describe(const py::list& descriptions) {
    std::vector<H5xDescription> v;
    // A missing key leaves its field empty. A value of the wrong type throws before
    // set_descriptions, so a bad list is never applied in part.
    for (py::handle h : descriptions) {
      py::dict d = h.cast<py::dict>();
      H5xDescription x;
      x.name = d.contains("name") ? d["name"].cast<std::string>() : "";
      x.units = d.contains("units") ? d["units"].cast<std::string>() : "";
      x.description = d.contains("description") ? d["description"].cast<std::string>() : "";
      if (d.contains("subchannels")) x.subchannels = d["subchannels"].cast<std::vector<std::string>>();
      v.push_back(x);
    }
    w.set_descriptions(v);
  }

  // Builds a new dict from a copy of the counters, so a caller that changes it does not affect the
  // writer.
  py::dict stats() const {
    H5xStats s = w.stats();
    py::dict d;
    d["records"] = s.records;
    d["rows"] = s.rows;
    d["groups"] = s.groups;
    d["skipped_entries"] = s.skipped;
    d["value_bytes"] = s.value_bytes;
    d["max_buffered_bytes"] = s.max_buffered_bytes;
    d["flushes"] = s.flushes;
    return d;
  }
};

}  // namespace

// The lambdas forward to the H5Export inside the Writer. Only append releases the GIL; create,
// flush and finish hold it while they run.
void bind_h5export(py::module_& m) {
  py::class_<Writer>(m, "H5Writer")
      .def(py::init<>())
      .def("create", &Writer::create, py::arg("path"), py::arg("force"), py::arg("compression"))
      .def("append", &Writer::append, py::arg("name"), py::arg("kind"), py::arg("slow"),
           py::arg("event"), py::arg("time_us"), py::arg("values"), py::arg("attrs"),
           py::arg("ints"), py::arg("extras"))
      .def("describe", &Writer::describe)
      .def("set_manifest", [](Writer& w, const std::string& s) { return w.w.set_manifest(s); })
      .def("set_request", [](Writer& w, const std::string& s) { return w.w.set_request(s); })
      .def("flush", [](Writer& w) { return w.w.flush(); })
      .def("finish", [](Writer& w, bool complete, const std::string& reason) {
        return w.w.finish(complete, reason);
      })
      .def("error", [](const Writer& w) { return w.w.error(); })
      .def("stats", &Writer::stats);
}
