// The guarded calls: a second caller on a busy device is refused at once, never made to wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/fs_fat/support/fs_test_util.h"

namespace kestrum {
namespace {

// A device whose reads can be held on a latch, so one guarded call stays inside the engine.
struct LatchedDevice {
  std::unique_ptr<ImageSectorDevice> image;
  // The test sets hold to arm the latch and release to open it; Read sets inside, which tells the
  // test that a call is now stuck within the engine.
  std::atomic<bool> hold{false};
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  static int Read(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    // The engine hands the context back as a plain integer, so it carries the address of this
    // struct. The image has a context of its own, which the forwarded call uses.
    auto* self = reinterpret_cast<LatchedDevice*>(context);
    if (self->hold.load()) {
      self->inside = true;
      while (!self->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ImageSectorDevice::Read(self->image->Context(), lba, count, buffer, bytes);
  }
  // Writes pass straight through; only reads are latched.
  static int Write(uintptr_t context, uint32_t lba, uint32_t count, uint8_t* buffer, uint32_t bytes) {
    auto* self = reinterpret_cast<LatchedDevice*>(context);
    return ImageSectorDevice::Write(self->image->Context(), lba, count, buffer, bytes);
  }
};

TEST(GuardedCalls, ASecondThreadIsRefusedWithoutWaiting) {
  LatchedDevice device;
  device.image = ImageSectorDevice::InMemory(testing::BuildFatFixture({}).image);
  const auto context = reinterpret_cast<uintptr_t>(&device);
  auto holder = CVolumeHolder::Open(context, &LatchedDevice::Read, &LatchedDevice::Write,
                                    device.image->SectorCount());
  ASSERT_TRUE(holder);
  // Armed only after Open, whose own reads would otherwise wait on this same thread for a release
  // that never comes.
  device.hold = true;
  // Reading the label needs the device, so this call stops in the latch while it holds the guard.
  std::thread first([&] {
    char16_t label[260], name[260];
    EXPECT_EQ(CVolumeHolder::GetVolumeInformation(holder.get(), label, name), 1);
  });
  while (!device.inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
  EXPECT_EQ(CVolumeHolder::GetDiskFreeSpace(holder.get(), &spc, &bps, &freeClusters, &total), 0);
  EXPECT_EQ(CVolumeHolder::CreateFile(holder.get(), u"\\a.txt", 0, 0, kCreateAlways, 0), InvalidFileHandle());
  EXPECT_EQ(CVolumeHolder::SetVolumeLabel(holder.get(), u"X"), 0);
  // release is set further down by this same thread, so a call that waited for the first one would
  // hang here rather than finish late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  device.hold = false;
  device.release = true;
  // Joined before the retry, so the first call has certainly given up the device.
  first.join();
  // Free again: the same calls go through.
  EXPECT_EQ(CVolumeHolder::GetDiskFreeSpace(holder.get(), &spc, &bps, &freeClusters, &total), 1);
  FsFileHandle* file = CVolumeHolder::CreateFile(holder.get(), u"\\a.txt", 0, 0, kCreateAlways, 0);
  ASSERT_NE(file, InvalidFileHandle());
  CVolumeHolder::CloseHandle(file);
  CVolumeHolder::Close(std::move(holder));
}

// A refused write can be tried again by its caller, but a refused close would leave the handle
// behind. CloseHandle therefore has to see out the other call.
TEST(GuardedCalls, CloseCompletesOnceTheOtherCallEnds) {
  auto image = ImageSectorDevice::InMemory(testing::BuildFatFixture({}).image);
  auto holder = CVolumeHolder::Open(image->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                    image->SectorCount());
  ASSERT_TRUE(holder);
  FsFileHandle* file = CVolumeHolder::CreateFile(holder.get(), u"\\b.txt", 0, 0, kCreateAlways, 0);
  ASSERT_NE(file, InvalidFileHandle());
  // Another call holds the device's marker for a moment.
  bool existed = false;
  // The test plays the other caller by opening the marker under the name the engine derives from
  // the device context. The unique_ptr lets the thread below give it up at a chosen moment.
  auto busy = std::make_unique<NamedMarker>(NamedMarker::Open(DeviceMarkerName(image->Context()), &existed));
  uint32_t n = 0;
  const uint8_t byte = 1;
  EXPECT_EQ(CVolumeHolder::WriteFile(file, &byte, 1, &n), 0);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    busy.reset();
  });
  // Called while the marker is normally still held, about 50 ms before it is dropped.
  CVolumeHolder::CloseHandle(file);
  other.join();
  EXPECT_FALSE(IsRegisteredFsHandle(file));
  // The file's own marker went with the handle: it opens again.
  FsFileHandle* again = CVolumeHolder::CreateFile(holder.get(), u"\\b.txt", 0, 0, kOpenExisting, 0);
  EXPECT_NE(again, InvalidFileHandle());
  CVolumeHolder::CloseHandle(again);
  CVolumeHolder::Close(std::move(holder));
}

}  // namespace
}  // namespace kestrum
