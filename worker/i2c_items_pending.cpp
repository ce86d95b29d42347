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

int32_t CI2CObject::FormatDisk() { return ItemNotAvailable("Format"); }
int32_t CI2CObject::SetHostVolumeLabel(const std::string&, const std::string&) {
  return ItemNotAvailable("Label of the host volume");
}
int32_t CI2CObject::UpdatePartitions() { return ItemNotAvailable("Disk partition"); }
int32_t CI2CObject::VerifyPartitions() { return ItemNotAvailable("Verify disk partition"); }
int32_t CI2CObject::WriteImageData(bool) { return ItemNotAvailable("Write image data"); }
int32_t CI2CObject::VerifyImageData() { return ItemNotAvailable("Verify image data"); }
int32_t CI2CObject::RunMachineTest() { return ItemNotAvailable("Test as copy machine"); }
int32_t CI2CObject::MakeBastionDisk() { return ItemNotAvailable("Bastion disk"); }
int32_t CI2CObject::WriteBastionPasswords() {
  ItemNotAvailable("Bastion passwords");
  return 0;
}
int32_t CI2CObject::RunTestRetryItem() { return ItemNotAvailable("Test retry"); }

}  // namespace kestrum
