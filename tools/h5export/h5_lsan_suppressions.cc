// LeakSanitizer suppressions for programs that use the HDF5 library. The
// distribution's libhdf5 keeps a small block (264 bytes) when creating a
// file fails after the file was opened (a full disk): the library's own,
// once per failed create. Only frames inside libhdf5 are suppressed; what
// the writer allocates itself is still checked.
//
// The sanitizer looks this hook up in the executable's dynamic symbols, so
// each executable that wants it compiles this file in and links with
// -Wl,--export-dynamic-symbol=__lsan_default_suppressions and
// __lsan_default_options (the interface target h5_lsan_suppressions does
// both); other builds get nothing.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libhdf5_serial.so\n";
}
// The list of suppressions used would follow a program's one error line.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif
