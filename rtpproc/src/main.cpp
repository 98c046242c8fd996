/*
 * Program entry; all the work and the exit status come from RunProcessor.
 */
#include "rtpproc/ProcessorMain.h"

int main(int argc, char *argv[]) { return rtpproc::RunProcessor(argc, argv); }
