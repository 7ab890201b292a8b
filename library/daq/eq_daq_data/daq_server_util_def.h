// Request and reply records of the DAQ archive protocol and their constants.
// Plain records: fixed-size texts and vectors of raw pointers to items that
// the record owns (malloc'ed, released by clean_request/clean_reply only).
#ifndef DAQ_SERVER_UTIL_DEF_H
#define DAQ_SERVER_UTIL_DEF_H

#include <vector>

// Scan modes: the four low bits of scan_mode.
#define KOR5_DAQ_SCANM_NONE 0
#define KOR5_DAQ_SCANM_1 1
#define KOR5_DAQ_SCANM_2 2
#define KOR5_DAQ_SCANM_3 3
#define KOR5_DAQ_SCANM_4 4
#define KOR5_DAQ_SCANM_5 5
#define KOR5_DAQ_SCANM_6 6
#define KOR5_DAQ_SCANM_7 7
#define KOR5_DAQ_SCANM_8 8
#define KOR5_DAQ_SCANM_9 9
#define KOR5_DAQ_SCANM_10 10
#define KOR5_DAQ_SCANM_ALL 15

// Communication modes.
#define KOR5_DAQ_COMM_PUSH 1
#define KOR5_DAQ_COMM_HNDS 2

// Request types.
#define KOR5_DAQ_REQ_DATA 1
#define KOR5_DAQ_REQ_CHAN_LIST 2
#define KOR5_DAQ_REQ_STAT 3

#define KOR5_DAQ_DEFAULT_EXP "linac"

// Per-channel selection parameters; -1 (-1.0) means "not given".
typedef struct kor5_chan_prms {
  int start;
  int inc;
  int length;
  int func;
  float tstart;
  float tinc;
  float tlength;
} kor5_chan_prms;

typedef struct daq_channel_entry {
  char* name;  // owned (malloc)
  kor5_chan_prms prms;
} daq_channel_entry;

typedef struct daq_server_request {
  unsigned int id;
  char t_start[32];
  int t_start_sec;
  char t_stop[32];
  int t_stop_sec;
  int run_first;
  int run_last;
  char exp[32];
  char ddir[1024];
  char cdir[1024];
  char conf_file[1024];
  std::vector<daq_channel_entry*> chan_list;  // owned entries
  std::vector<char*> file_list;               // owned strings
  int scan_mode;
  int comm_mode;
  int req_type;
} daq_server_request;

typedef struct daq_server_stat {
  int t_start_sec;
  int t_stop_sec;
  int files;
  int fids;
  int events;
  int data_loc;
  std::vector<char*> nf_chan_list;  // owned strings
  std::vector<char*> nf_file_list;  // owned strings
  std::vector<char*> file_list;     // owned strings
  int avail;
} daq_server_stat;

typedef struct daq_server_reply {
  daq_server_request request;
  daq_server_stat stat;
  int port;
  char host[32];
  char reason[1024];
} daq_server_reply;

#endif
