// kestrum-img's commands on a volume, apart from main so that a test can run them on a device of
// its own (one with a failing area, say).
#pragma once

#include "fs/image_device.h"

namespace kestrum::img {

// argv[1] the image, argv[2] the command, the rest its arguments. The volume commands run on
// device when one is given, else on the image file. The exit status: 0 done, 1 refused, 2 usage.
int Run(int argc, char** argv, ImageSectorDevice* device);

}  // namespace kestrum::img
