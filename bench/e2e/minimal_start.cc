// The smallest program linked to daqfetch's outside libraries (the XML
// parser, the messaging library and HDF5): what starting any such program
// costs, the floor that daqfetch's own start is held against. Each library
// is called, so that the linker keeps it and the loader maps it with its own
// dependencies (the XML parser's bring in a TLS and Kerberos stack); the
// parser's platform is only brought up when asked, as `--help` of daqfetch
// does not bring it up either.
#include <hdf5.h>
#include <stdio.h>
#include <zmq.h>

#include <xercesc/util/PlatformUtils.hpp>

int main(int argc, char**) {
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  unsigned h5_major = 0, h5_minor = 0, h5_release = 0;
  H5get_libversion(&h5_major, &h5_minor, &h5_release);
  if (argc > 1) {
    xercesc::XMLPlatformUtils::Initialize();
    xercesc::XMLPlatformUtils::Terminate();
  }
  return major < 0 || h5_major == 0 ? 1 : 0;
}
