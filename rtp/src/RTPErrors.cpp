/*
 * Maps the library's error codes to English messages. Text holds the fixed table, and
 * RTPGetErrorString turns a miss into a message that still carries the number.
 */
#include "rtp/RTPErrors.h"

namespace rtp {

namespace {

// Returns a string literal for each known code and nullptr for anything else. Returning null
// instead of a default text lets RTPGetErrorString tell a known code from an unknown one. Each
// case label must be a distinct value, so two error constants that share a number would stop this
// switch from compiling. A new constant with no case here falls through to the default branch.
const char *Text(int code) {
  switch (code) {
  // Zero is the success value that the functions in this library return, so it gets its own
  // message rather than being reported as unknown.
  case 0:
    return "No error";
  case ERR_RTP_OUTOFMEM:
    return "Out of memory";
  case ERR_RTP_NOTHREADSUPPORT:
    return "Thread safety was requested, but this transmitter has no thread support";
  case ERR_RTP_HASHTABLE_ELEMENTALREADYEXISTS:
    return "The entry is already in the table";
  case ERR_RTP_HASHTABLE_ELEMENTNOTFOUND:
    return "The entry is not in the table";
  case ERR_RTP_UDPV4TRANS_CANTGETLOCALHOSTNAME_TOOSMALL:
    return "The local host name does not fit in the buffer";
  case ERR_RTP_UDPV4TRANS_ALREADYCREATED:
    return "The transmitter has already been created";
  case ERR_RTP_UDPV4TRANS_ALREADYINIT:
    return "The transmitter has already been initialised";
  case ERR_RTP_UDPV4TRANS_ALREADYWAITING:
    return "The transmitter is already waiting for incoming data";
  case ERR_RTP_UDPV4TRANS_CANTBINDRTCPSOCKET:
    return "Cannot bind the RTCP socket";
  case ERR_RTP_UDPV4TRANS_CANTBINDRTPSOCKET:
    return "Cannot bind the RTP socket";
  case ERR_RTP_UDPV4TRANS_CANTCREATESOCKET:
    return "Cannot create a socket";
  case ERR_RTP_UDPV4TRANS_CANTSETRTCPRECEIVEBUF:
    return "Cannot set the receive buffer size of the RTCP socket";
  case ERR_RTP_UDPV4TRANS_CANTSETRTCPTRANSMITBUF:
    return "Cannot set the send buffer size of the RTCP socket";
  case ERR_RTP_UDPV4TRANS_CANTSETRTPRECEIVEBUF:
    return "Cannot set the receive buffer size of the RTP socket";
  case ERR_RTP_UDPV4TRANS_CANTSETRTPTRANSMITBUF:
    return "Cannot set the send buffer size of the RTP socket";
  case ERR_RTP_UDPV4TRANS_COULDNTJOINMULTICASTGROUP:
    return "Cannot join the multicast group";
  case ERR_RTP_UDPV4TRANS_DIFFERENTRECEIVEMODE:
    return "This call does not match the current receive mode";
  case ERR_RTP_UDPV4TRANS_ILLEGALPARAMETERS:
    return "The transmission parameters are not for UDP over IPv4";
  case ERR_RTP_UDPV4TRANS_INVALIDADDRESSTYPE:
    return "The address is not an IPv4 address";
  case ERR_RTP_UDPV4TRANS_NOLOCALIPS:
    return "The list of local IP addresses is empty";
  case ERR_RTP_UDPV4TRANS_NOSUCHENTRY:
    return "No such entry in the accept or ignore list";
  case ERR_RTP_UDPV4TRANS_NOTAMULTICASTADDRESS:
    return "The address is not a multicast address";
  case ERR_RTP_UDPV4TRANS_NOTCREATED:
    return "The transmitter has not been created";
  case ERR_RTP_UDPV4TRANS_NOTINIT:
    return "The transmitter has not been initialised";
  case ERR_RTP_UDPV4TRANS_NOTWAITING:
    return "The transmitter is not waiting for incoming data";
  case ERR_RTP_UDPV4TRANS_PORTBASENOTEVEN:
    return "The port base must be even";
  case ERR_RTP_UDPV4TRANS_SPECIFIEDSIZETOOBIG:
    return "The packet, or the maximum packet size asked for, is too large";
  case ERR_RTP_SOCKET_CANTGETNAME:
    return "Cannot read the local address of a socket";
  case ERR_RTP_SOCKET_NOTIPV4:
    return "The socket is not bound to an IPv4 address";
  case ERR_RTP_SOCKET_PORTNOTSET:
    return "The socket is not bound to a port";
  case ERR_RTP_SOCKET_CANTGETTYPE:
    return "Cannot read the type of a socket";
  case ERR_RTP_SOCKET_NOTDATAGRAM:
    return "The socket is not a datagram socket";
  case ERR_RTP_AUTOPORT_CANTBIND:
    return "Cannot bind a socket to an automatically chosen port";
  case ERR_RTP_AUTOPORT_EXHAUSTED:
    return "No free pair of ports was found";
  case ERR_RTP_ABORTDESC_NOTINIT:
    return "The abort descriptors have not been initialised";
  case ERR_RTP_POLL_FAILED:
    return "Waiting on the sockets failed";
  case ERR_RTP_ABORTDESC_ALREADYINIT:
    return "The abort descriptors have already been initialised";
  case ERR_RTP_ABORTDESC_CANTCREATEPIPE:
    return "Cannot create the abort descriptors";
  case ERR_RTP_SESSION_ALREADYCREATED:
    return "The session has already been created";
  case ERR_RTP_SESSION_NOTCREATED:
    return "The session has not been created";
  case ERR_RTP_SESSION_UNSUPPORTEDPROTOCOL:
    return "No transmitter is available for this transmission protocol";
  case ERR_RTP_SESSION_NOPOLLTHREAD:
    return "This RTP layer has no poll thread";
  case ERR_RTP_SESSION_BADTIMESTAMPUNIT:
    return "The timestamp unit must be a positive number";
  case ERR_RTP_SESSION_MAXPACKETSIZETOOSMALL:
    return "The maximum packet size is too small";
  case ERR_RTP_SESSION_PACKETTOOLARGE:
    return "The packet does not fit in the maximum packet size";
  case ERR_RTP_SESSION_BADPAYLOADTYPE:
    return "The payload type must be between 0 and 127";
  case ERR_RTP_SESSION_BADARGUMENT:
    return "Invalid argument";
  case ERR_RTP_SESSION_CNAMEFAILED:
    return "Cannot build the local CNAME";
  case ERR_RTP_SESSION_NOTRANSMITTER:
    return "The transmitter could not be made";
  // Codes with no case, including positive values other than zero, end up here and are reported by
  // number.
  default:
    return nullptr;
  }
}

} // namespace

// Builds a std::string on each call, so the caller owns the result. An unknown code such as -999
// comes back as "Unknown error code -999", which keeps the number visible in logs.
std::string RTPGetErrorString(int code) {
  if (const char *text = Text(code)) {
    return text;
  }
  // std::to_string keeps the sign, so negative codes read as they were returned.
  return "Unknown error code " + std::to_string(code);
}

} // namespace rtp
