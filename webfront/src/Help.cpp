/*
 * Builds the version line from the library's version string and prints the usage text to a stream
 * the caller chooses. Each option is shown with the setting value currently in force, so the text
 * reflects whatever the environment and earlier options set. A null version, program name or
 * PROC_VERB text prints as empty.
 */
#include "webfront/Help.h"

#include "lumatrek.h"

namespace webfront {

std::string VersionLine() {
  const char *version = lumatrek_GetVersion();
  // A null version still yields the fixed prefix with nothing after it.
  return std::string("TARNIX LUMATREK.ZT Version ") + (version != nullptr ? version : "");
}

void PrintHelp(std::ostream &out, const char *invocationName, const Settings &settings,
               const char *procVerb) {
  out << VersionLine() << '\n';
  out << (invocationName != nullptr ? invocationName : "")
      << " [-v] [-i process_ip] [-p process_port] [-w http_port] [-s https_port]\n";
  out << "  -i, --ip=process_ip        IP adress of the process to connect to (current:"
      << settings.processingAddress << ")\n";
  out << "  -p, --port=process_port    Port of the process to connect to (current:"
      << settings.processingPort << ")\n";
  out << "  -w, --http=http_port       Port to listen for HTTP (current:" << settings.httpPort
      << ")\n";
  out << "  -s, --https=https_port     Port to listen for HTTPS (current:" << settings.httpsPort
      << ")\n";
  out << "  -a, --param=key=value      Add parameter\n";
  out << "  -v, --verbose              Increase verbose level (default PROC_VERB="
      << (procVerb != nullptr ? procVerb : "") << ")\n";
  out << "  -V, --version              Show version\n";
  out << "  -h, --help                 This help\n";
  out << '\n';
  out << "You can use env vars PROC_IP, PROC_PORT, HTTP_PORT, HTTPS_PORT to set those "
         "parameters\n";
}

} // namespace webfront
