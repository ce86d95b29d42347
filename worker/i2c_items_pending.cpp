// The test items and image creation of CI2CObject. Until their drivers join the worker, a run
// and an image request fail with a log line; they never pass without having done anything.
#include "worker/i2c_object.h"

namespace kestrum {

int32_t CI2CObject::RunItems() {
  ClearLog();
  if (runHook_) return runHook_(*this);
  AppendLog("The test items are not available in this build.");
  return -1;
}

int32_t CI2CObject::CreateImage(const CreateImageRequest*) {
  AppendLog("Image creation is not available in this build.");
  return -1;
}

}  // namespace kestrum
