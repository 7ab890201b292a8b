// The smallest program linked to daqfetch's outside libraries (the XML
// parser and the messaging library): what starting any such program costs,
// the floor that daqfetch's own start is held against. Each library is
// called once, so that the linker keeps it.
#include <stdio.h>
#include <zmq.h>

#include <xercesc/util/XMLString.hpp>

int main() {
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  const XMLCh empty[1] = {0};
  return static_cast<int>(xercesc::XMLString::stringLen(empty)) + (major < 0 ? 1 : 0);
}
