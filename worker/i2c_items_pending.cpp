// The operations of the items that come with their own work, and image creation. Until they join
// the worker, each fails its item with a log line; none passes without having done anything.
#include "worker/i2c_object.h"

namespace kestrum {

int32_t CI2CObject::ItemNotAvailable(const char* what) {
  AppendLog(std::string(what) + ": not available in this build");
  return -1;
}

int32_t CI2CObject::CreateImage(const CreateImageRequest*) {
  AppendLog("Image creation is not available in this build.");
  return -1;
}

int32_t CI2CObject::SetHostVolumeLabel(const std::string&, const std::string&) {
  return ItemNotAvailable("Label of the host volume");
}
int32_t CI2CObject::WriteImageData(bool) { return ItemNotAvailable("Write image data"); }
int32_t CI2CObject::VerifyImageData() { return ItemNotAvailable("Verify image data"); }
int32_t CI2CObject::WriteAndVerifyImage(const std::string&, uint32_t, bool, bool) {
  return ItemNotAvailable("Writing an image");
}
int32_t CI2CObject::RunMachineTest() { return ItemNotAvailable("Test as copy machine"); }

}  // namespace kestrum
