// Symbol visibility for the stand-in platform libraries. Everything is hidden
// by default (-fvisibility=hidden); the public interface is marked with this.
#ifndef KOR5_EXPORT_H
#define KOR5_EXPORT_H

#if defined(__GNUC__)
#define KOR5_EXPORT __attribute__((visibility("default")))
#else
#define KOR5_EXPORT
#endif

#endif
