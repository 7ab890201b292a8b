// Symbol visibility of libArchiveFeed and libEventStore: hidden by default,
// the public interface marked with AF_EXPORT.
#ifndef AF_EXPORT_H
#define AF_EXPORT_H

#if defined(__GNUC__)
#define AF_EXPORT __attribute__((visibility("default")))
#else
#define AF_EXPORT
#endif

#endif
