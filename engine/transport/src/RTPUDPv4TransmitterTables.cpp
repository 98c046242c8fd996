// Destinations, multicast groups and the accept and ignore lists of RTPUDPv4Transmitter.

#include "transport/RTPUDPv4Transmitter.h"

#include "TransmitterTables.h"

#include <rtp/RTPErrors.h>
#include <rtp/RTPIPv4Address.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>

namespace transport {

using namespace rtp;

namespace {

// Returns the address as an RTPIPv4Address only when its type tag says IPv4, so the static_cast is
// reached only for that type; any other address gives null, which every caller here turns into
// ERR_RTP_UDPV4TRANS_INVALIDADDRESSTYPE.
const RTPIPv4Address *AsIPv4(const RTPAddress &address) {
  return address.GetAddressType() == RTPAddress::IPv4Address
             ? static_cast<const RTPIPv4Address *>(&address)
             : nullptr;
}

// Takes ip and port in host order and stores both in network order; the value-initialisation
// leaves every other byte of the struct zero.
sockaddr_in SocketAddress(uint32_t ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  return a;
}

// 224.0.0.0/4, the multicast groups (class D) only.
bool IsClassD(uint32_t ip) { return (ip & 0xf0000000u) == 0xe0000000u; }

// The group a join or leave names, or the refusal both give: not IPv4, not 224.0.0.0/4.
int GroupOf(const RTPAddress &address, uint32_t &group) {
  const RTPIPv4Address *a = AsIPv4(address);
  if (a == nullptr) {
    return ERR_RTP_UDPV4TRANS_INVALIDADDRESSTYPE;
  }
  group = a->GetIP();
  return IsClassD(group) ? 0 : ERR_RTP_UDPV4TRANS_NOTAMULTICASTADDRESS;
}

} // namespace

// Destinations are keyed by IP and told apart by RTP port, so one host may appear once per RTP
// port; the RTP and RTCP socket addresses are built once here so sending needs no conversion.
int RTPUDPv4Transmitter::AddDestination(const RTPAddress &address) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  const RTPIPv4Address *a = AsIPv4(address);
  if (a == nullptr) {
    return ERR_RTP_UDPV4TRANS_INVALIDADDRESSTYPE;
  }
  const uint16_t port = a->GetPort();
  // The RTCP port is not compared, so the same IP and RTP port with another RTCP port counts as a
  // duplicate and is refused.
  if (destinations_->Find(a->GetIP(),
                          [&](const impl::Destination &d) { return d.RTPPort() == port; })) {
    return ERR_RTP_HASHTABLE_ELEMENTALREADYEXISTS;
  }
  destinations_->Insert(a->GetIP(),
                        impl::Destination{a->GetIP(), SocketAddress(a->GetIP(), port),
                                          SocketAddress(a->GetIP(), a->GetRTCPSendPort())});
  // Set after every successful change to the destination table, including Delete and Clear.
  connectionStale_ = true;
  return 0;
}

int RTPUDPv4Transmitter::DeleteDestination(const RTPAddress &address) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  const RTPIPv4Address *a = AsIPv4(address);
  if (a == nullptr) {
    return ERR_RTP_UDPV4TRANS_INVALIDADDRESSTYPE;
  }
  const uint16_t port = a->GetPort();
  // Matching uses IP and RTP port only; the RTCP port of the argument plays no part in which entry
  // is removed.
  if (!destinations_->Erase(a->GetIP(),
                            [&](const impl::Destination &d) { return d.RTPPort() == port; })) {
    return ERR_RTP_HASHTABLE_ELEMENTNOTFOUND;
  }
  connectionStale_ = true;
  return 0;
}

void RTPUDPv4Transmitter::ClearDestinations() {
  // Unlike Add and Delete this reports nothing: before Init and Create it silently does nothing.
  if (initialised_ && created_) {
    destinations_->Clear();
    connectionStale_ = true;
  }
}

bool RTPUDPv4Transmitter::SupportsMulticasting() {
  return initialised_ && created_ && supportsMulticasting_;
}

// The group is joined or left on the RTP socket and, unless RTP and RTCP share one socket, on the
// RTCP socket as well; group and interface come in host order, and every failure is just -1.
int RTPUDPv4Transmitter::MulticastMembership(int option, uint32_t group) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_interface.s_addr = htonl(multicastInterfaceIP_);
  if (setsockopt(rtpSocket_, IPPROTO_IP, option, &request, sizeof request) != 0) {
    return -1;
  }
  if (!Multiplexed() &&
      setsockopt(rtcpSocket_, IPPROTO_IP, option, &request, sizeof request) != 0) {
    // A join that worked on the RTP socket but failed on the RTCP one is taken back, so the two
    // sockets never disagree about a joined group.
    if (option == IP_ADD_MEMBERSHIP) {
      setsockopt(rtpSocket_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
    }
    return -1;
  }
  return 0;
}

int RTPUDPv4Transmitter::JoinMulticastGroup(const RTPAddress &address) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  uint32_t group = 0;
  if (const int status = GroupOf(address, group); status < 0) {
    return status;
  }
  auto same = [&](uint32_t g) { return g == group; };
  // Duplicates are refused before any socket call, so joining twice never asks the kernel twice.
  if (groups_->Find(group, same)) {
    return ERR_RTP_HASHTABLE_ELEMENTALREADYEXISTS;
  }
  // The group goes into the table before the kernel join and is erased again if the join fails, so
  // the table holds only groups that were joined.
  groups_->Insert(group, group);
  if (MulticastMembership(IP_ADD_MEMBERSHIP, group) != 0) {
    groups_->Erase(group, same);
    return ERR_RTP_UDPV4TRANS_COULDNTJOINMULTICASTGROUP;
  }
  return 0;
}

int RTPUDPv4Transmitter::LeaveMulticastGroup(const RTPAddress &address) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  uint32_t group = 0;
  if (const int status = GroupOf(address, group); status < 0) {
    return status;
  }
  // A group that was never joined gives ERR_RTP_HASHTABLE_ELEMENTNOTFOUND without any socket call.
  if (!groups_->Erase(group, [&](uint32_t g) { return g == group; })) {
    return ERR_RTP_HASHTABLE_ELEMENTNOTFOUND;
  }
  // A refused drop leaves nothing to undo: the group is out of the table either way.
  (void)MulticastMembership(IP_DROP_MEMBERSHIP, group);
  return 0;
}

void RTPUDPv4Transmitter::LeaveAllMulticastGroups() {
  if (!initialised_ || !created_) {
    return;
  }
  // As for one group: refusals are not reported.
  groups_->ForEach([&](uint32_t group) { (void)MulticastMembership(IP_DROP_MEMBERSHIP, group); });
  // Cleared only after the loop, since clearing first would leave ForEach nothing to drop.
  groups_->Clear();
}

int RTPUDPv4Transmitter::SetReceiveMode(ReceiveMode mode) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  // One table serves as accept or ignore list depending on the mode, so switching mode empties it;
  // setting the current mode again keeps its entries.
  if (mode != receiveMode_) {
    receiveMode_ = mode;
    filters_->Clear();
  }
  return 0;
}

int RTPUDPv4Transmitter::AddToFilter(const RTPAddress &address, ReceiveMode mode) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  const RTPIPv4Address *a = AsIPv4(address);
  if (a == nullptr) {
    return ERR_RTP_UDPV4TRANS_INVALIDADDRESSTYPE;
  }
  // The call must name the current mode, so an ignore-list call in accept mode fails instead of
  // filling the wrong list.
  if (receiveMode_ != mode) {
    return ERR_RTP_UDPV4TRANS_DIFFERENTRECEIVEMODE;
  }
  const uint16_t port = a->GetPort();
  impl::PortFilter *filter =
      filters_->Find(a->GetIP(), [](const impl::PortFilter &) { return true; });
  if (filter == nullptr) {
    impl::PortFilter fresh;
    fresh.allPorts = port == 0;
    if (port != 0) {
      fresh.ports.push_back(port);
    }
    filters_->Insert(a->GetIP(), std::move(fresh));
  } else if (port == 0) {
    filter->allPorts = true;
    filter->ports.clear();
  } else if (!filter->allPorts &&
             std::find(filter->ports.begin(), filter->ports.end(), port) == filter->ports.end()) {
    filter->ports.push_back(port);
  }
  return 0;
}

int RTPUDPv4Transmitter::DeleteFromFilter(const RTPAddress &address, ReceiveMode mode) {
  if (const int status = Check(); status < 0) {
    return status;
  }
  const RTPIPv4Address *a = AsIPv4(address);
  if (a == nullptr) {
    return ERR_RTP_UDPV4TRANS_INVALIDADDRESSTYPE;
  }
  if (receiveMode_ != mode) {
    return ERR_RTP_UDPV4TRANS_DIFFERENTRECEIVEMODE;
  }
  impl::PortFilter *filter =
      filters_->Find(a->GetIP(), [](const impl::PortFilter &) { return true; });
  if (filter == nullptr) {
    return ERR_RTP_UDPV4TRANS_NOSUCHENTRY;
  }
  const uint16_t port = a->GetPort();
  auto listed = std::find(filter->ports.begin(), filter->ports.end(), port);
  // Deleting port 0 empties the filter but leaves its entry, which then names no port; deleting
  // :5004 from {true, []} gives {true, [5004]}, every port but 5004, and deleting it again gives
  // ERR_RTP_UDPV4TRANS_NOSUCHENTRY.
  if (port == 0) {
    filter->allPorts = false;
    filter->ports.clear();
  } else if (filter->allPorts) {
    // Every port was in: this one becomes an exception.
    if (listed != filter->ports.end()) {
      return ERR_RTP_UDPV4TRANS_NOSUCHENTRY;
    }
    filter->ports.push_back(port);
  } else {
    if (listed == filter->ports.end()) {
      return ERR_RTP_UDPV4TRANS_NOSUCHENTRY;
    }
    filter->ports.erase(listed);
  }
  return 0;
}

bool RTPUDPv4Transmitter::SenderAccepted(uint32_t ip, uint16_t port) {
  const impl::PortFilter *filter =
      filters_->Find(ip, [](const impl::PortFilter &) { return true; });
  if (filter == nullptr) {
    // An IP with no filter is accepted only in IgnoreSome mode; in any other mode it is refused.
    return receiveMode_ == IgnoreSome;
  }
  const bool listed =
      std::find(filter->ports.begin(), filter->ports.end(), port) != filter->ports.end();
  // The list names the exceptions when allPorts is set, the ports themselves otherwise.
  const bool named = filter->allPorts ? !listed : listed;
  // With filter {true, [5004]}: port 5006 is named, so AcceptSome accepts it and IgnoreSome
  // refuses it, and port 5004 gets the opposite answer.
  return receiveMode_ == AcceptSome ? named : !named;
}

int RTPUDPv4Transmitter::AddToIgnoreList(const RTPAddress &address) {
  return AddToFilter(address, IgnoreSome);
}
int RTPUDPv4Transmitter::DeleteFromIgnoreList(const RTPAddress &address) {
  return DeleteFromFilter(address, IgnoreSome);
}
void RTPUDPv4Transmitter::ClearIgnoreList() {
  // Clears only in IgnoreSome mode, because in AcceptSome mode the same table holds the accept
  // list, which must survive this call.
  if (initialised_ && created_ && receiveMode_ == IgnoreSome) {
    filters_->Clear();
  }
}
int RTPUDPv4Transmitter::AddToAcceptList(const RTPAddress &address) {
  return AddToFilter(address, AcceptSome);
}
int RTPUDPv4Transmitter::DeleteFromAcceptList(const RTPAddress &address) {
  return DeleteFromFilter(address, AcceptSome);
}
void RTPUDPv4Transmitter::ClearAcceptList() {
  if (initialised_ && created_ && receiveMode_ == AcceptSome) {
    filters_->Clear();
  }
}

} // namespace transport
