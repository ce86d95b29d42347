/*
 * Hands the command line to Run without a device, so that Run opens the image named in the
 * arguments itself.
 */
#include "tools/kestrum-img/run.h"

int main(int argc, char** argv) { return kestrum::img::Run(argc, argv, nullptr); }
