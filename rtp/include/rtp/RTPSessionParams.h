#pragma once

#include "rtp/RTPSources.h"
#include "rtp/RTPTime.h"

#include <cstddef>
#include <string>

namespace rtp {

// Settings a session is created with. The defaults suit a small audio session.
class RTPSessionParams {
public:
  // Seconds per unit of the session's own RTP timestamps (1/48000 for 48 kHz audio).
  void SetOwnTimestampUnit(double unit) { timestampUnit_ = unit; }
  double GetOwnTimestampUnit() const { return timestampUnit_; }

  // This layer has no poll thread: false is accepted, true gives an error.
  [[nodiscard]] int SetUsePollThread(bool usePollThread);
  bool IsUsingPollThread() const { return false; }

  // Largest RTP or RTCP datagram the session sends or the transmitter accepts to send.
  void SetMaximumPacketSize(size_t size) { maximumPacketSize_ = size; }
  size_t GetMaximumPacketSize() const { return maximumPacketSize_; }

  // Received packets the source queues hold in total until the application takes them. When
  // they are full, the oldest queued packet is discarded unread to make room (the session
  // counts it); the hooks still see every packet. At least 1.
  void SetMaximumQueuedPackets(size_t count) { maximumQueuedPackets_ = count; }
  size_t GetMaximumQueuedPackets() const { return maximumQueuedPackets_; }
  static constexpr size_t kDefaultMaximumQueuedPackets = 64;
  // Packets the application may hold (taken from the queues and not yet deleted) beyond the
  // queue limit. The session reserves storage for the queue limit plus these; a datagram that
  // arrives while all of it is in use is dropped, and counted.
  static constexpr size_t kHeldPacketAllowance = 32;
  // Received RTP packets go to the source queues after the OnRTPPacket hook (the default), or
  // to the hook only, for an application that does all its work there: the queues then stay
  // empty, and each packet's storage is free again as soon as the hook returns.
  void SetQueuePackets(bool queue) { queuePackets_ = queue; }
  bool GetQueuePackets() const { return queuePackets_; }

  // Sources the session keeps at most. A datagram from a new SSRC when the table is full
  // evicts the source heard from the longest ago (never the one the application follows,
  // RTPSession::FollowSource); the session counts the evictions. Everything the table needs
  // is reserved at Create, so this bounds the session's memory whatever SSRCs arrive.
  // At least 1.
  void SetMaximumSources(size_t count) { maximumSources_ = count; }
  size_t GetMaximumSources() const { return maximumSources_; }
  static constexpr size_t kDefaultMaximumSources = 256;

  // Upper bound of the silence after which a member is dropped (RFC 3550 6.3.5 makes it
  // five report intervals, and the interval grows with the member count: without a bound,
  // sources that once flooded the table would keep the interval long enough never to leave).
  void SetMaximumMemberTimeout(const RTPTime &t) { maximumMemberTimeout_ = t; }
  RTPTime GetMaximumMemberTimeout() const { return maximumMemberTimeout_; }

  void SetProbationType(RTPSources::ProbationType type) { probation_ = type; }
  RTPSources::ProbationType GetProbationType() const { return probation_; }

  // The session's own CNAME; empty = made by the session's CNAME hook at creation. At most
  // 255 bytes are used.
  void SetCNAME(std::string cname) { cname_ = std::move(cname); }
  const std::string &GetCNAME() const { return cname_; }
  void SetResolveLocalHostname(bool resolve) { resolveLocalHostname_ = resolve; }
  bool GetResolveLocalHostname() const { return resolveLocalHostname_; }

  // Packets with the session's own SSRC that come from its own transmitter (a multicast loop)
  // are dropped unless this is set.
  void SetAcceptOwnPackets(bool accept) { acceptOwnPackets_ = accept; }
  bool AcceptOwnPackets() const { return acceptOwnPackets_; }

  // RTCP timing: session bandwidth in bytes per second, the share of it that RTCP may use,
  // the part of that share reserved for senders, and the minimum report interval.
  void SetSessionBandwidth(double bytesPerSecond) { sessionBandwidth_ = bytesPerSecond; }
  double GetSessionBandwidth() const { return sessionBandwidth_; }
  void SetControlTrafficFraction(double fraction) { controlFraction_ = fraction; }
  double GetControlTrafficFraction() const { return controlFraction_; }
  void SetSenderControlBandwidthFraction(double fraction) { senderFraction_ = fraction; }
  double GetSenderControlBandwidthFraction() const { return senderFraction_; }
  void SetMinimumRTCPTransmissionInterval(const RTPTime &t) { minimumInterval_ = t; }
  RTPTime GetMinimumRTCPTransmissionInterval() const { return minimumInterval_; }
  void SetUseHalfRTCPIntervalAtStartup(bool half) { halfAtStartup_ = half; }
  bool GetUseHalfRTCPIntervalAtStartup() const { return halfAtStartup_; }

private:
  double timestampUnit_ = 0.0;
  size_t maximumPacketSize_ = 1400;
  size_t maximumQueuedPackets_ = kDefaultMaximumQueuedPackets;
  bool queuePackets_ = true;
  size_t maximumSources_ = kDefaultMaximumSources;
  RTPTime maximumMemberTimeout_ = RTPTime(60.0);
  RTPSources::ProbationType probation_ = RTPSources::ProbationStore;
  std::string cname_;
  bool resolveLocalHostname_ = false;
  bool acceptOwnPackets_ = false;
  double sessionBandwidth_ = 10000.0;
  double controlFraction_ = 0.05;
  double senderFraction_ = 0.25;
  RTPTime minimumInterval_ = RTPTime(5.0);
  bool halfAtStartup_ = true;
};

} // namespace rtp
