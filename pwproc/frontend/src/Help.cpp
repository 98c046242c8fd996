/*
 * Builds the version line and the usage text. The help mixes fixed lines with the current
 * settings, so it shows the values in force when -h is met. That is 31 lines, or 32 with a
 * program's session line.
 */
#include "frontend/Help.h"

#include "lumatrek.h"

namespace frontend {

std::string VersionLine() {
  const char *version = lumatrek_GetVersion();
  // A null version from the library gives the prefix alone instead of building a string from null.
  return std::string("TARNIX LUMATREK.ZT Version ") + (version != nullptr ? version : "");
}

void PrintHelp(std::ostream &out, const char *invocationName, const FrontendProgram &program,
               const FrontendSettings &s, const char *procVerb) {
  out << VersionLine() << '\n';
  out << (invocationName != nullptr ? invocationName : "") << " [-v] [-j json_port]\n";
  // Closes the parenthesis left open by nameHelp, as in "(current:studio)".
  out << program.nameHelp << s.clientName << ")\n";
  if (program.sessionHelp) {
    out << *program.sessionHelp << '\n';
  }
  // Shows the raw PROC_VERB text, not the level made from it, and nothing when it is unset.
  out << "  -v, --verbose                 Increase verbose level (default PROC_VERB="
      << (procVerb != nullptr ? procVerb : "") << ")\n";
  // At built-in defaults this still shows 0, because StartFrontend's 5010 fallback comes only
  // after the settings stage.
  out << "  -j, --jsonport=port           Port for TCP JSON (default: PROC_PORT=" << s.jsonPort
      << ")\n";
  out << "  -D, --store=storepath         Storage path (default: STATE_DIR=" << s.storePath
      << ")\n";
  out << "  -N, --state=statename         Storage state filename, if sharing storepath between "
         "instances\n";
  out << "  -O, --onair=onairname         Storage onair filename, if sharing storepath between "
         "instances\n";
  out << "  -a, --param=key=value         Add parameter\n";
  out << "  -m, --meta=key=value          Add metadata\n";
  out << "  -R, --storero                 Storage is read-only\n";
  out << "  -r, --statero                 Storage state is read-only\n";
  out << "  -w, --http=http_port          Port to listen for HTTP (current:" << s.httpPort << ")\n";
  out << "  -s, --https=https_port        Port to listen for HTTPS (current:" << s.httpsPort
      << ")\n";
  out << '\n';
  out << "Information\n";
  out << "  -V, --version                 Show version\n";
  out << "  -h, --help                    This help\n";
  out << '\n';
  // Uses jsonPort again, so the telnet example follows -j or PROC_PORT.
  out << "To JSON: rlwrap telnet 0 " << s.jsonPort << '\n';
  out << "      {\"get\":null}                 gets full config\n";
  out << "      {\"change\":null}              gets only changes\n";
  out << "      {\"set\":{\"in\":{\"gain\":-30}}}  set the gain to -30 dB\n";
  out << '\n';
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
