// The one place through which libArchiveFeed and libEventStore print their
// diagnostics. By default every text goes to standard output exactly as a
// printf of it would; an application that must keep its standard output
// clean (an interpreter, a program writing data on stdout) installs a sink.
#ifndef AF_DIAG_H
#define AF_DIAG_H

#include "af_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Receives one formatted piece of text: usually a whole line ending in
// '\n', but a dump may print a line in several pieces, so a sink that wants
// lines joins them itself. `text` is valid only during the call. Called on
// whatever thread printed (the receiver thread, say), possibly on several at
// once, and while the caller may hold library locks: a sink must not call
// back into the libraries and must not wait for anything a library caller
// may hold.
typedef void (*af_diag_sink)(void* user, const char* text);

// Routes every later diagnostic to `sink` with `user`; a null `sink`
// restores standard output. Any thread; a diagnostic being printed at the
// moment of the change goes to either the old or the new sink.
AF_EXPORT void af_set_diag_sink(af_diag_sink sink, void* user);

// Formats like printf and hands the text to the current sink. Returns the
// length of the formatted text, or a negative value if it could not be
// formatted.
AF_EXPORT int af_diag_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
