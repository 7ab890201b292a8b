// Version of libArchiveFeed, for programs that want to print it.
#include "archivefeed_version.h"

const char* archivefeed_version() { return ARCHIVEFEED_VERSION_STRING; }
