// The operations of the items that come with their own work. Until they join
// the worker, each fails its item with a log line; none passes without having done anything.
#include "worker/i2c_object.h"

namespace kestrum {

int32_t CI2CObject::ItemNotAvailable(const char* what) {
  AppendLog(std::string(what) + ": not available in this build");
  return -1;
}

int32_t CI2CObject::SetHostVolumeLabel(const std::string&, const std::string&) {
  return ItemNotAvailable("Label of the host volume");
}

}  // namespace kestrum
