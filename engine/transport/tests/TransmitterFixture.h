#pragma once

// A transmitter on loopback with automatic ports, and a peer socket to talk to it.

#include "Loopback.h"

#include <rtp/RTPIPv4Address.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace transport::test {

using rtp::RTPIPv4Address;
using Bytes = std::vector<uint8_t>;

class TransmitterTest : public ::testing::Test {
protected:
  // Creates `t` on loopback with automatic ports unless params say otherwise.
  int Create(RTPUDPv4Transmitter &t, RTPUDPv4TransmissionParams p = Automatic()) {
    EXPECT_EQ(t.Init(false), 0);
    return t.Create(1400, &p);
  }
  static RTPUDPv4TransmissionParams Automatic() {
    RTPUDPv4TransmissionParams p;
    p.SetPortbase(0);
    p.SetBindIP(kLoopback);
    return p;
  }
  static std::unique_ptr<RTPIPv4Address> LoopbackAddress(uint16_t port) {
    return std::make_unique<RTPIPv4Address>(kLoopback, port);
  }
  static std::vector<Bytes> Drain(RTPUDPv4Transmitter &t, std::vector<bool> *isRTP = nullptr) {
    std::vector<Bytes> out;
    while (auto packet = t.GetNextPacket()) {
      out.emplace_back(packet->GetData(), packet->GetData() + packet->GetDataLength());
      if (isRTP != nullptr) {
        isRTP->push_back(packet->IsRTP());
      }
    }
    return out;
  }

  RTPUDPv4Transmitter t;
  UdpSocket peer;
};

} // namespace transport::test
