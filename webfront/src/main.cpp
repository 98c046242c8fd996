#include "webfront/WebfrontMain.h"

// Hands the arguments to RunWebfront and exits with its status.
int main(int argc, char *argv[]) { return webfront::RunWebfront(argc, argv); }
