#include "lumatrek.h"

extern "C" {

WebserverHandle lumatrek_Webserver(int, int, ProcessHandle) { return -1; }

WebserverHandle lumatrek_Webserver_tcp2(int, int, const char *, uint16_t, ParametersHandle) {
  return -1;
}

int lumatrek_Webserver_Status(WebserverHandle) { return 0; }

int lumatrek_Webserver_Stop(WebserverHandle, int) { return 0; }

void lumatrek_Webserver_SetAppHealth(ProcessHandle, int, const char *, const char *) {}
}
