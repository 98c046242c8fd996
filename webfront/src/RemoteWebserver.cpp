/*
 * Starts the library's web server from the settings. It copies the key=value pairs into a library
 * parameter set in their order, starts listening on the HTTP and HTTPS ports toward the processing
 * address, and frees the parameter set. It then logs, per port, whether listening succeeded, from
 * the status bits.
 */
#include "webfront/RemoteWebserver.h"

#include "plog/Log.h"

#include <limits>

namespace webfront {
namespace {

// A port of 0 is off, so nothing is logged for it, success or failure.
void ReportPort(std::uint32_t port, bool up) {
  if (port == 0) {
    return;
  }
  if (up) {
    LOG_CONSOLE(plog::verbose3) << "Web server listening on port " << port;
  } else {
    LOG_CONSOLE(plog::error) << "Web server failed to listen on port " << port;
  }
}

} // namespace

// Values that fit 16 bits pass unchanged; anything larger becomes 0, e.g. 65536 and 70000 both
// give 0.
std::uint16_t JsonPortFor(std::uint32_t processingPort) noexcept {
  return processingPort <= std::numeric_limits<std::uint16_t>::max()
             ? static_cast<std::uint16_t>(processingPort)
             : 0;
}

std::optional<WebserverHandle> StartRemoteWebserver(const Settings &settings) {
  ParametersHandle parameters = lumatrek_NewParameters();
  if (parameters == nullptr) {
    LOG_CONSOLE(plog::error) << "Cannot create the parameter set";
    return std::nullopt;
  }
  for (const auto &[key, value] : settings.parameters) {
    LOG_CONSOLE(plog::verbose3) << "Adding parameter " << key << "=" << value;
    lumatrek_SetParameter(parameters, key.c_str(), value.c_str());
  }
  // Ports beyond the int range arrive negative, which the library refuses like any port it
  // cannot listen on; the status below reports them.
  const WebserverHandle handle = lumatrek_Webserver_tcp2(
      static_cast<int>(settings.httpPort), static_cast<int>(settings.httpsPort),
      settings.processingAddress.c_str(), JsonPortFor(settings.processingPort), parameters);
  lumatrek_FreeParameters(parameters);

  const int status = lumatrek_Webserver_Status(handle);
  // Bit 0 of the status stands for the HTTP listener and bit 1 for HTTPS: a status of 2 logs an
  // error for HTTP and success for HTTPS.
  ReportPort(settings.httpPort, (status & 1) != 0);
  ReportPort(settings.httpsPort, (status & 2) != 0);
  // The handle is returned even if neither port listens; only a failed parameter set gives
  // nullopt.
  return handle;
}

} // namespace webfront
