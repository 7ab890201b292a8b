// Version of libArchiveFeed, for programs that want to print it.
#include "af_export.h"

extern "C" AF_EXPORT const char* archivefeed_version() { return "1.0.0"; }
