// daqfetch's readings of option values that need more than a number check:
// times, channel fields and the control-system name table.
#ifndef DAQFETCH_ARGS_H
#define DAQFETCH_ARGS_H

#include <stdint.h>
#include <time.h>

#include <string>

// A --start or --stop value as the request carries it.
struct DfTime {
  std::string text;       // the request's time text (the experiment's zone)
  int64_t exact_us = -1;  // the instant given, in microseconds since the
                          // epoch, when it is finer than the text's whole
                          // second; else -1
};

// Reads a time: seconds since the epoch; ISO 8601 YYYY-MM-DDTHH:MM:SS with an
// optional fraction and zone (Z, +HH:MM, +HHMM, +HH; no zone: the
// experiment's); or the request's own YYYY-M-DTH:M:S. A whole-second time in
// the experiment's zone goes out as written; any other becomes the request's
// text of its second (with `round_up` and a fraction, the next second, so
// that a stop time covers what it names). Returns "" on success, else what
// is wrong, and *out is then untouched.
std::string df_parse_time(const std::string& v, bool round_up, DfTime* out);

// `sec` as the request's time text in the experiment's zone
// (KOR5_EXP_TIMEZONE, default CET), the zone the server reads it in. Empty
// when the second is beyond what the calendar conversion can express.
std::string df_exp_time_text(time_t sec);

// "" when every field after the channel's name is a number as the channel
// form has it (start, length, inc: an integer, or T and a number of
// seconds; func: an integer; an empty field is one not given), else what is
// wrong.
std::string df_check_channel(const std::string& chan);

// What is wrong with the control-system name table, the value of EQ_NAMES
// (null when it is not set): unset, no entry, or a file it names that cannot
// be read or holds no entry. "" when it names at least one server.
std::string df_name_table_problem(const char* value);

#endif
