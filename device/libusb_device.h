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

// The first alternate setting of a bulk-only mass-storage interface (class 8, subclass 6,
// protocol 0x50) of the first configuration that has a bulk IN and a bulk OUT endpoint.
bool FindBulkEndpoints(const struct usb_device* device, BotEndpoints* endpoints);

// Bulk pipes of a claimed interface; releases and closes it when destroyed.
class LibusbPipe : public BulkPipe {
 public:
  LibusbPipe(usb_dev_handle* handle, int interfaceNumber) : handle_(handle), interface_(interfaceNumber) {}
  ~LibusbPipe() override;
  int BulkWrite(uint8_t endpoint, const uint8_t* data, int length, int timeoutMs) override;
  int BulkRead(uint8_t endpoint, uint8_t* data, int length, int timeoutMs) override;
  int ClearHalt(uint8_t endpoint) override;
  int MassStorageReset(uint8_t interfaceNumber) override;

 private:
  usb_dev_handle* handle_;
  int interface_;
};

// Finds, opens and claims a drive; null (with the reason) when it is not found, has no
// bulk-only interface, or cannot be claimed, so only one worker ever holds a device.
std::unique_ptr<Transport> OpenLibusbDevice(const std::string& name, std::string* error = nullptr);

// The factory-driver scan seam: the libusb names present now (the simulated bus has its own).
class UsbDeviceLister {
 public:
  virtual ~UsbDeviceLister() = default;
  virtual std::vector<std::string> List() = 0;
};
class LibusbLister : public UsbDeviceLister {
 public:
  std::vector<std::string> List() override { return ListLibusbDevices(); }
};

// The factory-driver node opener: nodes are libusb names.
class LibusbNodeOpener : public NodeOpener {
 public:
  std::unique_ptr<Transport> Open(const std::string& node, std::string* error = nullptr) override {
    return OpenLibusbDevice(node, error);
  }
};

}  // namespace kestrum::device
