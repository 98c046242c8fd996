/*
 * Writes the front-end usage text from the settings as they stand when -h is read, around the
 * shared storage, information and web login blocks.
 */
#include "frontend/FrontendHelp.h"

#include "frontend/SharedHelp.h"
#include "frontend/Version.h"

namespace frontend {

void PrintHelp(std::ostream &out, const char *invocationName, const FrontendProgram &program,
               const FrontendSettings &s, const char *procVerb) {
  out << VersionLine() << '\n';
  out << (invocationName != nullptr ? invocationName : "") << " [-v] [-j json_port]\n";
  // nameHelp stops just before the value, so the current client name and the closing parenthesis
  // complete that line.
  out << program.nameHelp << s.clientName << ")\n";
  if (program.sessionHelp) {
    out << *program.sessionHelp << '\n';
  }
  out << "  -v, --verbose                 Increase verbose level (default PROC_VERB="
      << (procVerb != nullptr ? procVerb : "") << ")\n";
  // Help ends the settings stage before StartProgram fills in kDefaultJsonPort, so with no port
  // given this prints 0, and so does the telnet line below.
  out << "  -j, --jsonport=port           Port for TCP JSON (default: PROC_PORT=" << s.jsonPort
      << ")\n";
  WriteStorageHelp(out, s);
  out << "  -r, --statero                 Storage state is read-only\n";
  out << "  -w, --http=http_port          Port to listen for HTTP (current:" << s.httpPort << ")\n";
  out << "  -s, --https=https_port        Port to listen for HTTPS (current:" << s.httpsPort
      << ")\n";
  WriteInformationHelp(out);
  out << '\n';
  out << "To JSON: rlwrap telnet 0 " << s.jsonPort << '\n';
  out << "      {\"get\":null}                 gets full config\n";
  out << "      {\"change\":null}              gets only changes\n";
  out << "      {\"set\":{\"in\":{\"gain\":-30}}}  set the gain to -30 dB\n";
  out << '\n';
  WriteWebLoginHelp(out);
}

} // namespace frontend
