#pragma once

#include "rtp/RTPAddress.h"
#include "rtp/RTPTime.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace rtp {

// One received datagram as a transmitter queued it: its bytes, the sender, the time it was
// read and whether it arrived as RTP or as RTCP.
class RTPRawPacket {
public:
  RTPRawPacket(std::vector<uint8_t> data, std::unique_ptr<RTPAddress> sender,
               const RTPTime &receiveTime, bool isRTP)
      : data_(std::move(data)), sender_(std::move(sender)), receiveTime_(receiveTime),
        isRTP_(isRTP) {}

  const uint8_t *GetData() const { return data_.data(); }
  size_t GetDataLength() const { return data_.size(); }
  const RTPAddress *GetSenderAddress() const { return sender_.get(); }
  const RTPTime &GetReceiveTime() const { return receiveTime_; }
  bool IsRTP() const { return isRTP_; }

private:
  std::vector<uint8_t> data_;
  std::unique_ptr<RTPAddress> sender_;
  RTPTime receiveTime_;
  bool isRTP_;
};

} // namespace rtp
