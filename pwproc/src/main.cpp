/*
 * Hands the arguments to RunPwproc; its -1 becomes exit code 255.
 */
#include "pwproc/PwprocMain.h"

int main(int argc, char *argv[]) { return pwproc::RunPwproc(argc, argv); }
