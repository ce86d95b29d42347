// Factory-driver mode: drives claimed through libusb 0.1 and spoken to with bulk-only transport.
// libusb 0.1 keeps one process-wide device list that every refresh rewrites, so every walk of
// it happens under LibusbLock().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/bot.h"
#include "device/transport.h"

struct usb_device;
struct usb_dev_handle;

namespace kestrum::device {

std::mutex& LibusbLock();

// Device names are "bus/device" ("001/005"): the device number alone repeats across buses.
// Refreshes libusb's view and lists every device, in libusb's order.
std::vector<std::string> ListLibusbDevices();

// Hold LibusbLock(); the result is valid until the next refresh. Refreshes libusb's view and
// finds the device whose "bus/device" name equals the given name, or ends it after a '/' (so a
// device-node path "/dev/bus/usb/001/005" finds "001/005"), without regard to case.
struct usb_device* FindUsbDeviceByName(const std::string& name);

// The first alternate setting of the first configuration that has a bulk IN and a bulk OUT
// endpoint, whatever its class: a controller may present a vendor-class interface.
bool FindBulkEndpoints(const struct usb_device* device, BotEndpoints* endpoints);

// One opened USB device as factory-driver mode needs it: the kernel-driver and claim calls of
// libusb 0.1 and the bulk pipes. The real one wraps a usb_dev_handle; the simulated bus has its
// own, with a kernel storage driver that can be bound.
class UsbClaimHandle : public BulkPipe {
 public:
  // The name of the kernel driver bound to the interface, empty when none.
  virtual std::string KernelDriver(int interfaceNumber) = 0;
  // Results 0 or a negative errno.
  virtual int DetachKernelDriver(int interfaceNumber) = 0;
  virtual int ClaimInterface(int interfaceNumber) = 0;
  virtual int ReleaseInterface(int interfaceNumber) = 0;
  // Lets the kernel bind its driver to the interface again.
  virtual int AttachKernelDriver(int interfaceNumber) = 0;
};

// Claims the interface for bulk-only transport. A drive bound to usb-storage or uas is taken from
// that driver first (any other driver keeps its device: the claim is refused). The transport
// releases the interface when destroyed and then gives a detached driver back, so a drive leaves
// factory-driver mode as the kernel's storage device again.
std::unique_ptr<Transport> ClaimBulkOnly(std::unique_ptr<UsbClaimHandle> handle, const BotEndpoints& endpoints,
                                         const std::string& name, std::string* error = nullptr);

// An opened libusb device; closes it when destroyed. devicePath is its usbfs node
// ("/dev/bus/usb/001/005"), through which a detached driver is given back (libusb 0.1 has no call).
class LibusbPipe : public UsbClaimHandle {
 public:
  LibusbPipe(usb_dev_handle* handle, std::string devicePath) : handle_(handle), path_(std::move(devicePath)) {}
  ~LibusbPipe() override;
  int BulkWrite(uint8_t endpoint, const uint8_t* data, int length, int timeoutMs) override;
  int BulkRead(uint8_t endpoint, uint8_t* data, int length, int timeoutMs) override;
  int ClearHalt(uint8_t endpoint) override;
  int MassStorageReset(uint8_t interfaceNumber) override;
  std::string KernelDriver(int interfaceNumber) override;
  int DetachKernelDriver(int interfaceNumber) override;
  int ClaimInterface(int interfaceNumber) override;
  int ReleaseInterface(int interfaceNumber) override;
  int AttachKernelDriver(int interfaceNumber) override;

 private:
  usb_dev_handle* handle_;
  std::string path_;
};

// Finds, opens and claims a drive (taking it from usb-storage or uas); null (with the reason)
// when it is not found, has no bulk pair, or cannot be claimed, so only one worker ever holds a
// device.
std::unique_ptr<Transport> OpenLibusbDevice(const std::string& name, std::string* error = nullptr);

// The factory scan: the libusb names of the devices that have a bulk IN and a bulk OUT endpoint
// on one interface. Root hubs, hubs, keyboards and the like are left out.
std::vector<std::string> ListFactoryDevices();

// The factory-driver scan seam: the libusb names present now (the simulated bus has its own).
class UsbDeviceLister {
 public:
  virtual ~UsbDeviceLister() = default;
  virtual std::vector<std::string> List() = 0;
};
class LibusbLister : public UsbDeviceLister {
 public:
  std::vector<std::string> List() override { return ListFactoryDevices(); }
};

// The factory-driver node opener: nodes are libusb names.
class LibusbNodeOpener : public NodeOpener {
 public:
  std::unique_ptr<Transport> Open(const std::string& node, std::string* error = nullptr) override {
    return OpenLibusbDevice(node, error);
  }
};

}  // namespace kestrum::device
