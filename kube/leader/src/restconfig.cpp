/*
 * Builds the in-cluster API server configuration and sends its authenticated requests.
 * newInClusterConfig checks the service host and port and that the token file exists. It also
 * checks that the CA file holds at least one readable certificate, then makes a restConfig for an
 * https URL with that certificate pool. Each Do rereads and trims the token and refuses one that
 * could break the header. It then sends the request through the HttpClient under a timeout derived
 * from the caller's context.
 */
#include "restconfig.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace kubeleader {
namespace {

// The token file is small; a larger one is not a token.
constexpr std::size_t kMaxTokenFile = 64 * 1024;
constexpr std::size_t kMaxCaFile = 4 * 1024 * 1024;

std::string Env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The file's content, or the system's error text.
bool ReadFile(const std::string &path, std::size_t limit, std::string &content, std::string &why) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    why = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  content.clear();
  char buffer[4096];
  // The loop keeps the short final chunk, which fails read but has gcount above zero. It stops at
  // most one buffer past the limit, at which point the file counts as too large.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (content.size() > limit) {
      why = "read " + path + ": file too large";
      return false;
    }
  }
  // bad, unlike the eof and fail flags that end every loop, means the stream itself failed.
  if (file.bad()) {
    why = "read " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

InClusterSource EnvironmentInClusterSource() {
  InClusterSource source;
  source.host = Env("KUBERNETES_SERVICE_HOST");
  source.port = Env("KUBERNETES_SERVICE_PORT");
  return source;
}

std::string JoinHostPort(const std::string &host, const std::string &port) {
  // A colon can only be an IPv6 literal, which needs brackets: "fd00::1" and "443" give
  // "[fd00::1]:443".
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

std::string PemCertificatePool(const std::string &pem, int &count) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string pool;
  count = 0;
  std::size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string::npos) {
    const std::size_t end = pem.find(kEnd, at + kBegin.size());
    if (end == std::string::npos) {
      // A BEGIN marker with no END after it ends the scan, and the blocks before it are kept.
      break;
    }
    // The block spans both markers and gets a newline, so blocks joined in the pool stay on
    // separate lines.
    const std::string block = pem.substr(at, end + kEnd.size() - at) + "\n";
    at = end + kEnd.size();
    // Only blocks that hold a certificate join the pool, as a pool that skips what it cannot
    // read does.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
    if (!in) {
      continue;
    }
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    // A failed parse leaves entries on the OpenSSL error queue, and clearing it keeps them from
    // surfacing in later, unrelated OpenSSL calls.
    ERR_clear_error();
    if (certificate) {
      pool += block;
      ++count;
    }
  }
  return pool;
}

restConfig::restConfig(std::string host, std::string tokenFile, std::string caPem, Duration timeout,
                       std::shared_ptr<Clock> clock)
    : host_(std::move(host)), tokenFile_(std::move(tokenFile)), timeout_(timeout),
      clock_(std::move(clock)), client_(std::make_unique<HttpClient>(std::move(caPem))) {}

Error restConfig::Do(const ContextPtr &ctx, const std::string &method, const std::string &url,
                     const std::optional<std::string> &body, HttpResponse &response) {
  // Read on every request, so that a rotated token is picked up.
  std::string token, why;
  if (!ReadFile(tokenFile_, kMaxTokenFile, token, why)) {
    return Error::Other("read token: " + why);
  }
  // Leading and trailing whitespace, such as a final newline in the file, is not part of the
  // token.
  std::size_t first = 0, last = token.size();
  while (first < last && IsSpace(token[first])) {
    ++first;
  }
  while (last > first && IsSpace(token[last - 1])) {
    --last;
  }
  token = token.substr(first, last - first);
  // A line break or other control character inside would end the header and start another.
  for (const char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::Other("read token: the token holds control characters");
    }
  }
  std::vector<std::string> headers{"Authorization: Bearer " + token, "Accept: application/json"};
  if (body) {
    headers.emplace_back("Content-Type: application/json");
  }
  // Each request gets its own deadline under ctx, and cancel runs once Send returns to release it.
  auto [request, cancel] = Context::WithTimeout(ctx, clock_, timeout_);
  const Error error = client_->Send(request, method, url, headers, body, response);
  cancel();
  return error;
}

Error newInClusterConfig(Duration timeout, const InClusterSource &source,
                         std::shared_ptr<Clock> clock, std::unique_ptr<restConfig> &config) {
  if (source.host.empty() || source.port.empty()) {
    return Error::Other("unable to load in-cluster config: KUBERNETES_SERVICE_HOST and "
                        "KUBERNETES_SERVICE_PORT must be defined");
  }
  struct stat status {};
  // The token is only checked for existence here, and its content is read by each Do.
  if (stat(source.tokenFile.c_str(), &status) != 0) {
    return Error::Other("service account token: stat " + source.tokenFile + ": " +
                        std::strerror(errno));
  }
  std::string caPem, why;
  if (!ReadFile(source.caFile, kMaxCaFile, caPem, why)) {
    return Error::Other("service account CA: " + why);
  }
  int certificates = 0;
  std::string pool = PemCertificatePool(caPem, certificates);
  if (certificates == 0) {
    return Error::Other("no CA certificate found in " + source.caFile);
  }
  try {
    config =
        std::make_unique<restConfig>("https://" + JoinHostPort(source.host, source.port),
                                     source.tokenFile, std::move(pool), timeout, std::move(clock));
  } catch (const std::exception &e) {
    return Error::Other(e.what());
  }
  return {};
}

} // namespace kubeleader
