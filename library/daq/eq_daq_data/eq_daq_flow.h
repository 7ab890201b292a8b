// What became of one of the receiver's flow messages to the server. A
// private header of the library (not installed): the receiver and its
// tests share it.
#ifndef EQ_DAQ_FLOW_H
#define EQ_DAQ_FLOW_H

namespace eq_daq_flow {

enum class Sent {
  kSent,
  kLinkDown,  // nothing sent: the link is not active
  kPassing,   // a timeout or a full send buffer: the stream goes on
  kFailed,    // any other failure: the stream ends
};

// Prints the failure of a send (the transport's non-zero `code`) with what
// the code means, and says whether the stream survives it: kPassing or
// kFailed.
Sent report_send_failure(int code);

}  // namespace eq_daq_flow

#endif
