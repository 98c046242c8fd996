/*
 * Program entry: runs the JACK front end and exits with its status.
 */
#include "jackproc/JackProcMain.h"

int main(int argc, char *argv[]) { return jackproc::RunJackProc(argc, argv); }
