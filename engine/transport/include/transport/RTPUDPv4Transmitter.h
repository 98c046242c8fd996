#pragma once

// The RTP transport of the engine's sessions: UDP over IPv4, one socket for RTP and one for
// RTCP (or one for both). Its receive step never blocks and takes one datagram per socket and
// Poll, or with RTPUDPv4TransmissionParams::SetReadReadySocketsOnly the few that wait (kBatch
// at most) in one system call; a backlog waits in the socket buffers rather than in memory.
//
// Receive buffers are reserved at Create (RTPUDPv4TransmissionParams::SetPacketBufferCount
// buffers of the maximum packet size, and two of the largest datagram size for the rare
// longer datagram): Poll reads straight into a free one and never allocates. A datagram that
// finds every buffer out is read all the same, dropped and counted (GetDroppedPacketCount).
//
// Waiting: WaitForIncomingData waits on this transmitter's sockets, WaitTogether on those of
// several transmitters at once (the RTP engine's receive and send sessions), so that one
// system call serves them all. The wait is an epoll set kept from one wait to the next: the
// kernel then does less per wait than for a poll of each socket, and nothing more per socket
// that stays quiet. With RTPUDPv4TransmissionParams::SetReadReadySocketsOnly, Poll
// then reads only the sockets that the last wait found readable, and each of them until a
// read finds it empty: a socket that nothing arrived on costs no read. A caller that has
// fallen behind its stream takes in what waits on a socket in one read, up to kBatch
// datagrams, and pays no wait between reads while the RTP socket gives full batches.
//
// Sending: with RTPUDPv4TransmissionParams::SetConnectToSingleDestination, the RTP socket is
// connected to the destination whenever there is exactly one, at the next RTP send, so that
// a send needs no route look-up.
//
// Threads: none of its own. All calls come from the thread that drives the owning session;
// only AbortWait (and a Destroy during a wait) may come from another thread, through the
// abort descriptors. No locks.

#include "transport/RTPUDPv4TransmissionInfo.h"
#include "transport/RTPUDPv4TransmissionParams.h"

#include <rtp/PacketQueue.h>
#include <rtp/RTPAbortDescriptors.h>
#include <rtp/RTPRawPacketPool.h>
#include <rtp/RTPTransmitter.h>

#include <common/UniqueFd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace transport {

namespace impl {
template <typename Entry> class AddressHashTable;
struct Destination;
struct PortFilter;
} // namespace impl

class RTPUDPv4Transmitter final : public rtp::RTPTransmitter {
public:
  RTPUDPv4Transmitter();
  // Runs Destroy.
  ~RTPUDPv4Transmitter() override;

  [[nodiscard]] int Init(bool threadsafe) override;
  [[nodiscard]] int Create(size_t maximumPacketSize,
                           const rtp::RTPTransmissionParams *params) override;
  void Destroy() override;

  std::unique_ptr<rtp::RTPTransmissionInfo> GetTransmissionInfo() override;
  void DeleteTransmissionInfo(std::unique_ptr<rtp::RTPTransmissionInfo> info) override;

  [[nodiscard]] int GetLocalHostName(uint8_t *buffer, size_t *length) override;
  bool ComesFromThisTransmitter(const rtp::RTPAddress *address) override;
  size_t GetHeaderOverhead() override { return 28; } // IPv4 20 + UDP 8

  [[nodiscard]] int Poll() override;
  [[nodiscard]] int WaitForIncomingData(const rtp::RTPTime &delay,
                                        bool *dataAvailable = nullptr) override;
  [[nodiscard]] int AbortWait() override;
  // Others that are not RTPUDPv4Transmitters, or not created, are left out of the wait.
  [[nodiscard]] int WaitTogether(const rtp::RTPTime &delay,
                                 std::span<rtp::RTPTransmitter *const> others) override;

  [[nodiscard]] int SendRTPData(const void *data, size_t length) override;
  [[nodiscard]] int SendRTCPData(const void *data, size_t length) override;

  [[nodiscard]] int AddDestination(const rtp::RTPAddress &address) override;
  [[nodiscard]] int DeleteDestination(const rtp::RTPAddress &address) override;
  void ClearDestinations() override;

  bool SupportsMulticasting() override;
  [[nodiscard]] int JoinMulticastGroup(const rtp::RTPAddress &address) override;
  [[nodiscard]] int LeaveMulticastGroup(const rtp::RTPAddress &address) override;
  void LeaveAllMulticastGroups() override;

  [[nodiscard]] int SetReceiveMode(ReceiveMode mode) override;
  [[nodiscard]] int AddToIgnoreList(const rtp::RTPAddress &address) override;
  [[nodiscard]] int DeleteFromIgnoreList(const rtp::RTPAddress &address) override;
  void ClearIgnoreList() override;
  [[nodiscard]] int AddToAcceptList(const rtp::RTPAddress &address) override;
  [[nodiscard]] int DeleteFromAcceptList(const rtp::RTPAddress &address) override;
  void ClearAcceptList() override;
  [[nodiscard]] int SetMaximumPacketSize(size_t size) override;

  uint64_t GetDroppedPacketCount() const override { return droppedPackets_; }
  bool NewDataAvailable() override;
  std::unique_ptr<rtp::RTPRawPacket> GetNextPacket() override;

private:
  [[nodiscard]] int Check() const;
  [[nodiscard]] int CreateSockets(const RTPUDPv4TransmissionParams &params);
  [[nodiscard]] int ChooseAutomaticPorts(const RTPUDPv4TransmissionParams &params);
  void CloseSockets();
  // One read of a socket, for up to wanted datagrams (one when Poll reads every socket):
  // found empty (it gave fewer than were asked for, none perhaps), or all it could take in
  // (a backlog).
  struct ReadOutcome {
    bool empty;
    bool full;
  };
  ReadOutcome ReadSocket(int fd, bool rtcpSocket, size_t wanted);
  // One read's messages, their buffers and where what is too long for them spills.
  class ReadBatch;
  // Queues the datagram of that slot of a read, or drops it.
  void QueueDatagram(ReadBatch &batch, size_t slot, bool rtcpSocket,
                     const rtp::RTPTime &receiveTime);
  // Datagrams a read takes in at most when Poll reads only ready sockets: kBatch, but for the
  // RTP socket two until a read comes back full (a stream that keeps pace leaves one waiting,
  // and each buffer made ready costs a cache miss or two).
  static constexpr size_t kBatch = 8;
  static_assert(kBatch <= rtp::RTPRawPacketPool::kMaxFreeBuffers);
  // The wait: an epoll set of this transmitter's sockets, its abort descriptor and the
  // sockets of the others it last waited with, changed only when they change.
  [[nodiscard]] int CreateWaitSet();
  [[nodiscard]] int Wait(const rtp::RTPTime &delay, std::span<RTPUDPv4Transmitter *const> others,
                         bool *dataAvailable);
  void WatchOthers(std::span<RTPUDPv4Transmitter *const> others);
  // Adds fd to the set (for readability) or takes it out; true when that worked.
  bool ChangeWaitSet(int operation, int fd, std::uint64_t tag) noexcept;
  // Event tags: which transmitter (0 this one, 1 on the others in order) and which socket.
  static constexpr std::uint64_t WaitTag(size_t slot, bool rtcp) { return slot * 2 + rtcp; }
  static constexpr std::uint64_t kAbortTag = ~std::uint64_t{0};
  // Connects the RTP socket to the one destination, or disconnects it, as the table says.
  void UpdateConnection() noexcept;
  bool SenderAccepted(uint32_t ip, uint16_t port);
  [[nodiscard]] int AddToFilter(const rtp::RTPAddress &address, ReceiveMode mode);
  [[nodiscard]] int DeleteFromFilter(const rtp::RTPAddress &address, ReceiveMode mode);
  [[nodiscard]] int Send(const void *data, size_t length, bool rtcp);
  [[nodiscard]] int MulticastMembership(int option, uint32_t group);
  bool Multiplexed() const { return rtpSocket_ == rtcpSocket_; }

  bool initialised_ = false;
  std::atomic<bool> created_{false};
  std::atomic<bool> waiting_{false};
  int rtpSocket_ = -1;
  int rtcpSocket_ = -1;
  uint32_t multicastInterfaceIP_ = 0;
  std::vector<uint32_t> localIPs_;
  uint16_t rtpPort_ = 0;
  uint16_t rtcpPort_ = 0;
  uint8_t multicastTTL_ = 1;
  ReceiveMode receiveMode_ = AcceptAll;
  std::vector<uint8_t> localHostName_; // empty until first asked for
  std::unique_ptr<impl::AddressHashTable<impl::Destination>> destinations_;
  std::unique_ptr<impl::AddressHashTable<uint32_t>> groups_;
  rtp::RTPRawPacketPool buffers_;
  rtp::RTPRawPacketPool largeBuffers_; // datagrams longer than the maximum packet size
  rtp::PacketQueue<rtp::RTPRawPacket> queue_;
  uint64_t droppedPackets_ = 0;
  bool supportsMulticasting_ = false;
  size_t maximumPacketSize_ = 0;
  std::unique_ptr<impl::AddressHashTable<impl::PortFilter>> filters_;
  common::UniqueFd waitSet_;
  struct Watched {
    const RTPUDPv4Transmitter *transmitter; // compared, never followed
    std::uint64_t generation;
    int rtpSocket;
    int rtcpSocket;
  };
  std::array<Watched, kMaxWaitTogether> watched_{};
  size_t watchedCount_ = 0;
  std::uint64_t generation_ = 0; // new at each Create
  // Which sockets Poll reads: all of them, or those the last wait found readable.
  bool readReadyOnly_ = false;
  bool rtpReady_ = true;
  bool rtcpReady_ = true;
  // The last read of the RTP socket took in all it asked for: more most likely wait, and the
  // wait before the next Poll is left out, up to kMaxWaitsSkipped times in a row so that the
  // other sockets are heard while a backlog lasts.
  static constexpr unsigned kMaxWaitsSkipped = 16;
  bool rtpBacklog_ = false;
  unsigned waitsSkipped_ = 0;
  // The RTP socket is connected to the only destination; the table changed since.
  bool connectSingleDestination_ = false;
  bool connected_ = false;
  bool connectionStale_ = false;
  bool closeSocketsWhenDone_ = false;
  rtp::RTPAbortDescriptors ownAbortDescriptors_;
  rtp::RTPAbortDescriptors *abortDescriptors_ = nullptr;
  std::vector<uint8_t> scratch_; // what does not go into a buffer: read only to be dropped
};

} // namespace transport
