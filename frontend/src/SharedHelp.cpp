/*
 * Writes the help blocks the front-ends share: the storage options, the information options, and
 * the notes on web login and environment variables. Each block writes fixed lines to the given
 * stream, and only the storage block reads the settings.
 */
#include "frontend/SharedHelp.h"

namespace frontend {

void WriteStorageHelp(std::ostream &out, const SharedSettings &settings) {
  // The default shown is the storage path as it stands in the settings at the call, so STATE_DIR
  // or an earlier --store shows here. An empty STATE_DIR prints as "STATE_DIR=".
  out << "  -D, --store=storepath         Storage path (default: STATE_DIR=" << settings.storePath
      << ")\n";
  out << "  -N, --state=statename         Storage state filename, if sharing storepath between "
         "instances\n";
  out << "  -O, --onair=onairname         Storage onair filename, if sharing storepath between "
         "instances\n";
  out << "  -a, --param=key=value         Add parameter\n";
  out << "  -m, --meta=key=value          Add metadata\n";
  out << "  -R, --storero                 Storage is read-only\n";
}

void WriteInformationHelp(std::ostream &out) {
  // The blank line separates this block from the lines written before it.
  out << '\n';
  out << "Information\n";
  out << "  -V, --version                 Show version\n";
  out << "  -h, --help                    This help\n";
}

void WriteWebLoginHelp(std::ostream &out) {
  // This block begins with no blank line of its own.
  out << "Web login:\n";
  out << "  You can define in ENV the variable SETUP_USER or ADMIN_USER, or login will be "
         "disabled.\n";
  out << "  You can define in ENV the variable SETUP_SECRET or ADMIN_SECRET, or one will be "
         "randomly generated and print in logs.\n";
  out << "Other environment variables:\n";
  out << "    + STATE_DIR            : the directory to save the state\n";
  out << "    + SSL_CERTIFICATE_PATH : path to the SSL public certificate\n";
  out << "    + SSL_PRIVATE_PATH     : path to the SSL private certificate\n";
}

} // namespace frontend
