#pragma once

// The fake API server with a service-account directory per client, and Lease clients for it.

#include "testsupport/TempDir.h"

#include "clock.h"
#include "leaselock.h"
#include "restconfig.h"

#include <kubefake/FakeApiServer.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kubeleader::test {

// The fake with a service-account directory per client.
class FakeServer {
public:
  // The in-cluster settings of a client (made when new), as its pod would see them.
  InClusterSource SourceFor(const std::string &client = "default") {
    fake_.AddClient(client);
    const std::filesystem::path dir = dir_.Path() / client;
    std::filesystem::create_directories(dir);
    fake_.WriteServiceAccount(dir.string(), client);
    InClusterSource source;
    source.host = fake_.Address();
    source.port = std::to_string(fake_.Port());
    source.tokenFile = (dir / "token").string();
    source.caFile = (dir / "ca.crt").string();
    return source;
  }

  std::unique_ptr<leaseLock> LockFor(const std::string &client, const std::string &identity,
                                     std::shared_ptr<Clock> clock,
                                     Duration timeout = std::chrono::seconds(10),
                                     const std::string &ns = "default",
                                     const std::string &name = "rtp") {
    std::unique_ptr<restConfig> config;
    const Error error = newInClusterConfig(timeout, SourceFor(client), std::move(clock), config);
    EXPECT_TRUE(error.ok()) << error.text();
    return std::make_unique<leaseLock>(std::move(config), ns, name, identity);
  }

  testsupport::TempDir dir_;
  kubefake::FakeApiServer fake_;
};

class FakeServerFixture : public ::testing::Test, public FakeServer {};

} // namespace kubeleader::test
