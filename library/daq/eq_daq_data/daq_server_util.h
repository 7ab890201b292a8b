// Request/reply protocol: record cleaning and copying, the request and reply
// XML documents, request checks, comparison and merging, and diagnostic
// dumps. Used by clients and by DAQ servers alike.
#ifndef DAQ_SERVER_UTIL_H
#define DAQ_SERVER_UTIL_H

#include <string>
#include <vector>

#include "af_export.h"
#include "daq_server_util_def.h"

struct chan_descr_2010;

// Resets a request to its defaults and frees its items. Null does nothing.
AF_EXPORT void clean_request(daq_server_request* request);
// Resets a reply (statistics times -1) and frees its items. Null does nothing.
AF_EXPORT void clean_reply(daq_server_reply* reply);
// Makes `reply` a deep copy of `rep`. False on success; true when a pointer
// is null (destination untouched) or memory ran out (destination valid,
// partly filled; its holder cleans it).
AF_EXPORT bool copy_reply(daq_server_reply* reply, daq_server_reply* rep);

// Writes the request document into `out` (how != 0: fresh document with the
// XML declaration; how == 0: the element appended). Returns out's text, valid
// while `out` is not changed. Attribute values are escaped. Null when memory
// ran out (a line printed): `out` then holds what it held before the
// element (how == 0) or nothing.
// REQUIRES: request not null.
AF_EXPORT char* create_xml_daq_request(daq_server_request* request, std::string& out, int how);
// Reads a request document; resets `request` at each DAQREQ element. 0
// success; > 0 parser error count; -1 no root, failed start, failed check or
// no memory (message printed); 1 parser failed or null request. Items added
// belong to `request`; on failure the caller cleans it.
AF_EXPORT int parse_daq_request(char* xml, daq_server_request* request);
// The same from a file; does not reset `request` at the root element, so
// channels and files are appended behind those it holds.
AF_EXPORT int parse_daq_request_from_file(char* file, daq_server_request* request);
// Appends <b c="d"/>\n with `d` escaped for an attribute. Like the string's
// own appends, these two throw std::bad_alloc when `a` cannot grow; the
// document writers catch it.
AF_EXPORT void EMPTY_TAG_ATTRN(std::string& a, const char* b, const char* c, const char* d);
// Appends <b c="d" e="f"/>\n with both values escaped.
AF_EXPORT void EMPTY_TAG_2ATTRN(std::string& a, const char* b, const char* c, const char* d,
                                const char* e, const char* f);

// Full reply document into `out` (replaced); returns out's text. `ivc` may
// be null; a non-empty list adds the channel-description block. The list
// stays the caller's. Null, with `out` empty and a line printed, when memory
// ran out.
AF_EXPORT char* create_xml_daq_reply(daq_server_reply* reply, std::string& out,
                                     std::vector<chan_descr_2010*>* ivc);
// Short reply into `out` (replaced): request id (none when 0), "rep" 0 (or
// `port`), status text `info`. Returns out's text; null, with `out` empty
// and a line printed, when memory ran out.
AF_EXPORT char* get_simple_reply(char* info, std::string& out, unsigned int id);
AF_EXPORT char* get_simple_reply_with_port(char* info, std::string& out, unsigned int id,
                                           unsigned int port);
// Reads a reply document (and its description block into `vc` when not
// null). 0 success; > 0 error count (1 also: no parser / null reply);
// -1 failed start, no DAQREP, a failed test or no memory (message printed).
// The reply owns what is appended to it; records appended to `vc` are the
// caller's (free_chan_descr_list).
AF_EXPORT int parse_daq_reply(char* xml, daq_server_reply* reply,
                              std::vector<chan_descr_2010*>* vc);
// Completes the echoed request's seconds (local time of the current zone),
// checks the run range, hands out port and host (either may be null) on 0
// only. 0, -1, -7, -8 or -9. *host points into reply->host.
AF_EXPORT int validate_daq_reply(daq_server_reply* reply, int* port, char** host);

// Checks (and with cfg_file merges the configuration file into) a request
// and converts its time texts to seconds in the zone KOR5_EXP_TIMEZONE
// (default "CET"). 0 valid; otherwise the code of the first failed check.
// Sets TZ while it converts and then puts back the caller's TZ, its value
// or its absence: other threads using local time meanwhile see that zone,
// but the environment after the call is the one before it.
// Two validations in one process never interleave their zone changes (they
// hold the zone lock below).
AF_EXPORT int validate_daq_request(daq_server_request* request, bool cfg_file);
// The lock validate_daq_request holds while it changes TZ; other code of the
// process that sets TZ takes it around its own change and conversion.
AF_EXPORT void lock_daq_time_zone();
AF_EXPORT void unlock_daq_time_zone();
// Completes `orig` from `from` (only read). 0, or -1 when memory ran out or a
// pointer is null. New items belong to `orig`.
AF_EXPORT int merge_daq_request(daq_server_request* orig, daq_server_request* from);
// 1 when the requests are the same; 0 for a null pointer; negative: the
// first field found different.
AF_EXPORT int same_requests(daq_server_request* req1, daq_server_request* req2);
// `f` shifted right by four bits, sign kept.
AF_EXPORT int GET_EVENT_JUMP(int f);

// Diagnostic dumps on standard output. Null prints nothing.
AF_EXPORT void print_daq_request(daq_server_request* request);
AF_EXPORT void print_daq_reply(daq_server_reply* reply);

#endif
