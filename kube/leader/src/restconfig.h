#pragma once

#include "clock.h"
#include "context.h"
#include "duration.h"
#include "error.h"
#include "httpclient.h"

#include <memory>
#include <optional>
#include <string>

namespace kubeleader {

// Where the in-cluster settings come from: the service environment variables and the pod's
// service-account files.
struct InClusterSource {
  std::string host; // KUBERNETES_SERVICE_HOST
  std::string port; // KUBERNETES_SERVICE_PORT
  std::string tokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  std::string caFile = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
};

// The environment variables and the fixed service-account paths.
InClusterSource EnvironmentInClusterSource();

// host:port, an IPv6 host in brackets.
std::string JoinHostPort(const std::string &host, const std::string &port);

// The PEM certificates of a text that can be read, as PEM again, and their count.
std::string PemCertificatePool(const std::string &pem, int &count);

// The in-cluster API client of one election; its requests are used by one thread.
class restConfig {
public:
  restConfig(std::string host, std::string tokenFile, std::string caPem, Duration timeout,
             std::shared_ptr<Clock> clock);

  // One request: the token file is read again, trimmed and sent as the bearer token; the
  // request ends with its own time limit or with ctx. A transport failure comes back as the
  // error without a status; otherwise the status and the whole body.
  Error Do(const ContextPtr &ctx, const std::string &method, const std::string &url,
           const std::optional<std::string> &body, HttpResponse &response);

  const std::string &host() const { return host_; }
  const std::shared_ptr<Clock> &clock() const { return clock_; }

private:
  std::string host_; // "https://host:port"
  std::string tokenFile_;
  Duration timeout_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<HttpClient> client_;
};

// The in-cluster client with a time limit per request, or the error texts of a pod without
// its cluster settings.
Error newInClusterConfig(Duration timeout, const InClusterSource &source,
                         std::shared_ptr<Clock> clock, std::unique_ptr<restConfig> &config);

} // namespace kubeleader
