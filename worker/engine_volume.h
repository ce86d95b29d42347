// The worker's own volume over the station's volume engine: CVolumeHolder opened on the worker's
// vendor sector calls. The file items and the H2 test reach the holder's guarded calls through
// OwnVolume::Holder().
#pragma once

#include "worker/own_volume.h"

namespace kestrum {

OwnVolumeOpener MakeEngineVolumeOpener();

}  // namespace kestrum
