#pragma once

// Two network namespaces joined by a veth pair, made by the test: a "redirect" side and a
// "leader" side, so that both can use the same port numbers. Threads enter one with
// testsupport::NetnsScope; threads they start stay there.

#include <testsupport/NetworkNamespace.h>

#include <string>

namespace kubeleader::test {

class NetnsPair {
public:
  static constexpr const char *kRedirectV4 = "10.213.7.1";
  static constexpr const char *kLeaderV4 = "10.213.7.2";
  static constexpr const char *kLeaderV6 = "fd00:213:7::2";

  NetnsPair() {
    ok_ = redirect_.Ok() && leader_.Ok() && redirect_.Veth("va", leader_, "vb") &&
          redirect_.Ip("addr add " + std::string(kRedirectV4) + "/30 dev va") &&
          leader_.Ip("addr add " + std::string(kLeaderV4) + "/30 dev vb") &&
          redirect_.Ip("addr add fd00:213:7::1/64 dev va nodad") &&
          leader_.Ip("addr add " + std::string(kLeaderV6) + "/64 dev vb nodad") &&
          redirect_.Ip("link set va up") && leader_.Ip("link set vb up");
  }

  bool Ok() const { return ok_; }
  const std::string &Redirect() const { return redirect_.Name(); }
  const std::string &Leader() const { return leader_.Name(); }

private:
  testsupport::NetworkNamespace redirect_{"kleader-r"};
  testsupport::NetworkNamespace leader_{"kleader-l"};
  bool ok_ = false;
};

} // namespace kubeleader::test
