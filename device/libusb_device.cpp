/*
 * Finds USB devices through libusb 0.1, picks a bulk IN and OUT pair of endpoints, and turns an
 * opened device into a bulk-only transport. OpenLibusbDevice looks up, checks and opens the device
 * under LibusbLock(); ClaimBulkOnly then takes the interface without that lock, detaching a
 * storage driver where one is bound. From there a ClaimedPipe owns the handle, and its destruction
 * undoes the claim. The listings and the lookup refresh libusb's shared list first, so a device
 * pointer holds only until the next refresh.
 */
#include "device/libusb_device.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <usb.h>

namespace kestrum::device {

namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { usb_init(); });
}

// Callers hold LibusbLock(). Buses come first because usb_find_devices() searches the buses that
// usb_find_busses() has found.
void Refresh() {
  InitOnce();
  usb_find_busses();
  usb_find_devices();
}

std::string DeviceName(const usb_bus* bus, const struct usb_device* dev) {
  return std::string(bus->dirname) + "/" + dev->filename;
}

// Compares the part of a that starts at from with the whole of b, ignoring case. from must not
// exceed a.size(), or the unsigned subtraction wraps; the length check in FindUsbDeviceByName sees
// to that.
bool SameText(const std::string& a, std::size_t from, const std::string& b) {
  if (a.size() - from != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The casts matter: tolower() is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(a[from + i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::mutex& LibusbLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string> ListLibusbDevices() {
  std::lock_guard guard(LibusbLock());
  Refresh();
  std::vector<std::string> names;
  for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
    for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
      if (dev->filename[0] != '\0') names.push_back(DeviceName(bus, dev));
    }
  }
  return names;
}

struct usb_device* FindUsbDeviceByName(const std::string& name) {
  Refresh();
  for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
    for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
      if (dev->filename[0] == '\0') continue;
      const std::string own = DeviceName(bus, dev);
      if (name.size() < own.size()) continue;
      const std::size_t from = name.size() - own.size();
      // For "/dev/bus/usb/001/005" and own "001/005", from is 20 - 7 = 13 and name[12] is '/', so
      // the device matches. "1001/005" gives from 1 with a '1' before it, so it does not match.
      if ((from == 0 || name[from - 1] == '/') && SameText(name, from, own)) return dev;
    }
  }
  return nullptr;
}

// Writes *out only when it returns true. A device without a configuration array is refused before
// config[0] is touched.
bool FindBulkEndpoints(const struct usb_device* device, BotEndpoints* out) {
  if (!device || !device->config || device->descriptor.bNumConfigurations == 0) return false;
  const usb_config_descriptor& config = device->config[0];
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const usb_interface& iface = config.interface[i];
    for (int a = 0; a < iface.num_altsetting; ++a) {
      const usb_interface_descriptor& alt = iface.altsetting[a];
      // -1 means none found yet. Both start afresh for each alternate setting, so a pair never
      // mixes endpoints of two settings; within one setting the last bulk endpoint of each
      // direction wins.
      int in = -1, outEp = -1;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const usb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_BULK) continue;
        // The direction bit is set for IN, and the address is kept with that bit: 0x81 becomes
        // bulkIn 0x81, 0x02 becomes bulkOut 0x02.
        if (ep.bEndpointAddress & USB_ENDPOINT_DIR_MASK) in = ep.bEndpointAddress;
        else outEp = ep.bEndpointAddress;
      }
      if (in >= 0 && outEp >= 0) {
        out->interfaceNumber = alt.bInterfaceNumber;
        out->bulkIn = static_cast<uint8_t>(in);
        out->bulkOut = static_cast<uint8_t>(outEp);
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> ListFactoryDevices() {
  std::lock_guard guard(LibusbLock());
  Refresh();
  std::vector<std::string> names;
  BotEndpoints ep;
  for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
    for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
      if (dev->filename[0] != '\0' && FindBulkEndpoints(dev, &ep)) names.push_back(DeviceName(bus, dev));
    }
  }
  return names;
}

namespace {

// Takes the interface's pipes; on destruction releases the interface, gives back the driver it
// was taken from, and closes the handle.
class ClaimedPipe : public BulkPipe {
 public:
  ClaimedPipe(std::unique_ptr<UsbClaimHandle> handle, int interfaceNumber, bool giveBack)
      : handle_(std::move(handle)), interface_(interfaceNumber), giveBack_(giveBack) {}
  // The release must come first, since the kernel cannot bind a driver to an interface that is
  // still claimed. handle_ is destroyed after this body, so the device is still open for both
  // calls.
  ~ClaimedPipe() override {
    handle_->ReleaseInterface(interface_);
    if (giveBack_) handle_->AttachKernelDriver(interface_);
  }
  int BulkWrite(uint8_t endpoint, const uint8_t* data, int length, int timeoutMs) override {
    return handle_->BulkWrite(endpoint, data, length, timeoutMs);
  }
  int BulkRead(uint8_t endpoint, uint8_t* data, int length, int timeoutMs) override {
    return handle_->BulkRead(endpoint, data, length, timeoutMs);
  }
  int ClearHalt(uint8_t endpoint) override { return handle_->ClearHalt(endpoint); }
  int MassStorageReset(uint8_t interfaceNumber) override { return handle_->MassStorageReset(interfaceNumber); }

 private:
  std::unique_ptr<UsbClaimHandle> handle_;
  int interface_;
  bool giveBack_;
};

}  // namespace

// Owns the handle from the call on: each refusal destroys it on return, which for a LibusbPipe
// closes the device.
std::unique_ptr<Transport> ClaimBulkOnly(std::unique_ptr<UsbClaimHandle> handle, const BotEndpoints& ep,
                                         const std::string& name, std::string* error) {
  const int iface = ep.interfaceNumber;
  bool detached = false;
  const std::string driver = handle->KernelDriver(iface);
  // "usbfs" is the name the kernel reports for an interface claimed from user space. There is no
  // kernel driver to detach then, so the claim below decides.
  if (!driver.empty() && driver != "usbfs") {
    // Only the storage drivers give up their drive: a network adapter or a keyboard stays with
    // its driver, and its claim below fails.
    if (driver == "usb-storage" || driver == "uas") {
      if (const int rc = handle->DetachKernelDriver(iface); rc < 0) {
        if (error) *error = name + ": cannot detach " + driver + " (" + std::to_string(rc) + ")";
        return nullptr;
      }
      // Remembered so that the driver is given back after a failed claim or by ClaimedPipe's
      // destructor. An interface that had no driver gets no attach call.
      detached = true;
    } else {
      if (error) *error = name + ": interface " + std::to_string(iface) + " is held by " + driver;
      return nullptr;
    }
  }
  if (const int rc = handle->ClaimInterface(iface); rc < 0) {
    if (error) *error = name + ": cannot claim interface " + std::to_string(iface) + " (" + std::to_string(rc) + ")";
    // Has to happen before the return destroys the handle, or the drive would be left without its
    // storage driver.
    if (detached) handle->AttachKernelDriver(iface);
    return nullptr;
  }
  // A halt left on either endpoint would make the first transfers fail. The results are ignored,
  // so a refused clear does not stop the opening.
  handle->ClearHalt(ep.bulkIn);
  handle->ClearHalt(ep.bulkOut);
  return std::make_unique<BotTransport>(std::make_unique<ClaimedPipe>(std::move(handle), iface, detached), ep, name);
}

// Takes LibusbLock(), which is not recursive, so a pipe must not be destroyed by a thread that
// already holds it.
LibusbPipe::~LibusbPipe() {
  std::lock_guard guard(LibusbLock());
  usb_close(handle_);
}

int LibusbPipe::BulkWrite(uint8_t endpoint, const uint8_t* data, int length, int timeoutMs) {
  return usb_bulk_write(handle_, endpoint, reinterpret_cast<const char*>(data), length, timeoutMs);
}

int LibusbPipe::BulkRead(uint8_t endpoint, uint8_t* data, int length, int timeoutMs) {
  return usb_bulk_read(handle_, endpoint, reinterpret_cast<char*>(data), length, timeoutMs);
}

int LibusbPipe::ClearHalt(uint8_t endpoint) { return usb_clear_halt(handle_, endpoint); }

int LibusbPipe::MassStorageReset(uint8_t interfaceNumber) {
  // Class request 0xFF to the interface, no data.
  return usb_control_msg(handle_, USB_TYPE_CLASS | USB_RECIP_INTERFACE | USB_ENDPOINT_OUT, 0xFF, 0,
                         interfaceNumber, nullptr, 0, 5000);
}

std::string LibusbPipe::KernelDriver(int interfaceNumber) {
  char name[256] = {};
  // A negative result becomes an empty name, so to ClaimBulkOnly a failed query looks the same as
  // no driver. The size passed leaves out the last byte of the zeroed buffer, which keeps the name
  // terminated.
  if (usb_get_driver_np(handle_, interfaceNumber, name, sizeof name - 1) < 0) return {};
  return name;
}

int LibusbPipe::DetachKernelDriver(int interfaceNumber) { return usb_detach_kernel_driver_np(handle_, interfaceNumber); }

int LibusbPipe::ClaimInterface(int interfaceNumber) { return usb_claim_interface(handle_, interfaceNumber); }

int LibusbPipe::ReleaseInterface(int interfaceNumber) { return usb_release_interface(handle_, interfaceNumber); }

int LibusbPipe::AttachKernelDriver(int interfaceNumber) {
  // USBDEVFS_CONNECT on the interface lets the kernel probe its drivers again.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  usbdevfs_ioctl command{};
  command.ifno = interfaceNumber;
  command.ioctl_code = USBDEVFS_CONNECT;
  command.data = nullptr;
  // The error is taken from errno here because close() may overwrite it.
  const int rc = ::ioctl(fd, USBDEVFS_IOCTL, &command) < 0 ? -errno : 0;
  ::close(fd);
  return rc;
}

std::unique_ptr<Transport> OpenLibusbDevice(const std::string& name, std::string* error) {
  std::unique_ptr<LibusbPipe> handle;
  BotEndpoints ep;
  {
    // Held from the lookup until usb_open() and the path are done, since a refresh by another
    // thread would invalidate dev.
    std::lock_guard guard(LibusbLock());
    struct usb_device* dev = FindUsbDeviceByName(name);
    if (!dev) {
      if (error) *error = name + ": no such USB device";
      return nullptr;
    }
    if (!FindBulkEndpoints(dev, &ep)) {
      if (error) *error = name + ": no interface with a bulk-only pair of endpoints";
      return nullptr;
    }
    usb_dev_handle* h = usb_open(dev);
    if (!h) {
      if (error) *error = name + ": cannot open";
      return nullptr;
    }
    const std::string path = std::string("/dev/bus/usb/") + dev->bus->dirname + "/" + dev->filename;
    handle = std::make_unique<LibusbPipe>(h, path);
  }
  // The lock is already released here: a refused claim destroys the handle, and ~LibusbPipe would
  // deadlock on it.
  return ClaimBulkOnly(std::move(handle), ep, name, error);
}

}  // namespace kestrum::device
