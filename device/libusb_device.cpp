#include "device/libusb_device.h"

#include <cctype>
#include <usb.h>

namespace kestrum::device {

namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { usb_init(); });
}

void Refresh() {
  InitOnce();
  usb_find_busses();
  usb_find_devices();
}

std::string DeviceName(const usb_bus* bus, const struct usb_device* dev) {
  return std::string(bus->dirname) + "/" + dev->filename;
}

bool SameText(const std::string& a, std::size_t from, const std::string& b) {
  if (a.size() - from != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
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
      if ((from == 0 || name[from - 1] == '/') && SameText(name, from, own)) return dev;
    }
  }
  return nullptr;
}

bool FindBulkEndpoints(const struct usb_device* device, BotEndpoints* out) {
  if (!device || !device->config || device->descriptor.bNumConfigurations == 0) return false;
  const usb_config_descriptor& config = device->config[0];
  for (int i = 0; i < config.bNumInterfaces; ++i) {
    const usb_interface& iface = config.interface[i];
    for (int a = 0; a < iface.num_altsetting; ++a) {
      const usb_interface_descriptor& alt = iface.altsetting[a];
      if (alt.bInterfaceClass != 8 || alt.bInterfaceSubClass != 6 || alt.bInterfaceProtocol != 0x50) continue;
      int in = -1, outEp = -1;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const usb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_BULK) continue;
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

LibusbPipe::~LibusbPipe() {
  std::lock_guard guard(LibusbLock());
  usb_release_interface(handle_, interface_);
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

std::unique_ptr<Transport> OpenLibusbDevice(const std::string& name, std::string* error) {
  std::lock_guard guard(LibusbLock());
  struct usb_device* dev = FindUsbDeviceByName(name);
  if (!dev) {
    if (error) *error = name + ": no such USB device";
    return nullptr;
  }
  BotEndpoints ep;
  if (!FindBulkEndpoints(dev, &ep)) {
    if (error) *error = name + ": no bulk-only mass-storage interface";
    return nullptr;
  }
  usb_dev_handle* handle = usb_open(dev);
  if (!handle) {
    if (error) *error = name + ": cannot open";
    return nullptr;
  }
  if (const int rc = usb_claim_interface(handle, ep.interfaceNumber); rc < 0) {
    if (error) *error = name + ": cannot claim interface " + std::to_string(ep.interfaceNumber) + " (" +
                        std::to_string(rc) + ")";
    usb_close(handle);
    return nullptr;
  }
  usb_clear_halt(handle, ep.bulkIn);
  usb_clear_halt(handle, ep.bulkOut);
  return std::make_unique<BotTransport>(std::make_unique<LibusbPipe>(handle, ep.interfaceNumber), ep, name);
}

}  // namespace kestrum::device
