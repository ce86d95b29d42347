// A simulated drive with a vendor channel over it, in a fresh station folder holding both
// controller code files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/controller/emulated_controller.h"
#include "sim/target.h"
#include "worker/protocol/vendor.h"

namespace kestrum::testing {

// Passes commands on and keeps a copy of each command block and its data as sent or received;
// a hook may alter data coming back.
class RecordingTransport : public device::Transport {
 public:
  // Owns its bytes: data is copied out of the command's buffer, so a record can still be read
  // after the caller has reused or freed it.
  struct Record {
    device::Cdb cdb;
    device::DataDirection dir;
    uint32_t timeoutMs;
    std::vector<uint8_t> data;
    device::CommandResult result;
  };
  explicit RecordingTransport(device::Transport& inner) : inner_(inner) {}
  // The inner transport runs first, then inHook, then the copy, so a record of an In command holds
  // the altered bytes, just as the caller sees them. The hook runs whatever the result was, and
  // the result itself is passed on unchanged.
  device::CommandResult Execute(const device::Command& c) override {
    device::CommandResult r = inner_.Execute(c);
    if (inHook && c.direction == device::DataDirection::In) inHook(c.cdb, c.data);
    records.push_back({c.cdb, c.direction, c.timeoutMs, std::vector<uint8_t>(c.data.begin(), c.data.end()), r});
    return r;
  }
  device::TransportKind Kind() const override { return inner_.Kind(); }
  uint32_t MaxTransferBytes() const override { return inner_.MaxTransferBytes(); }
  std::string Name() const override { return inner_.Name(); }

  std::vector<Record> records;
  std::function<void(const device::Cdb&, std::span<uint8_t>)> inHook;

 private:
  // Not owned: the wrapped transport must outlive this object.
  device::Transport& inner_;
};

// mkdtemp replaces the six X's in place, which is why the path is built in a writable string. The
// result ends in "/", so relative paths can be appended directly; it is empty on failure, which
// SetUp asserts against.
inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrum-vendor-XXXXXX").string();
  const char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) + "/" : std::string();
}

// The parent folders are made first because opening an ofstream does not create them.
inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Byte i is seed + 7i modulo 256: seed 1 gives 1, 8, 15, and at i = 37 wraps from 260 to 4. Two
// different seeds differ at every position.
inline std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class VendorDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    station_ = MakeTempDir();
    ASSERT_FALSE(station_.empty());
    WriteFile(station_ + "code/8563/code.bin", Pattern(6000, 1));
    WriteFile(station_ + "code/8463/code.bin", Pattern(4000, 2));
  }
  // Goes against the order of construction: the channel uses the recorder, the recorder refers to
  // the transport, and the transport was built on the drive's target. The folder goes last because
  // drive.img lies in it; with the error_code overload a failed removal does not throw.
  void TearDown() override {
    channel_.reset();
    recorder_.reset();
    transport_.reset();
    drive_ = {};
    std::error_code ec;
    std::filesystem::remove_all(station_, ec);
  }

  // Makes the drive and a channel set to the model's family.
  void Make(const sim::DriveDescription& d) {
    std::string error;
    auto drive = sim::MakeSimDrive(d, station_ + "drive.img", &error);
    ASSERT_TRUE(drive) << error;
    drive_ = *drive;
    transport_ = std::make_unique<sim::SimTransport>(drive_.target, "sim0");
    recorder_ = std::make_unique<RecordingTransport>(*transport_);
    // The channel is given the recorder and not the transport, so its commands end up in records.
    channel_ = std::make_unique<VendorChannel>(*recorder_, sim::FamilyOf(d.model));
    channel_->SetStationFolder(station_);
    channel_->SetLog([this](const std::string& line) { log_.push_back(line); });
  }
  void Make(sim::ControllerModel model) {
    sim::DriveDescription d;
    d.model = model;
    Make(d);
  }

  sim::EmulatedController& Controller() { return *drive_.controller; }
  VendorChannel& Channel() { return *channel_; }
  // One byte per command, in the order sent: byte 15 of the block when the opcode is 0xF1, else
  // the opcode itself. A block starting with 0x12 gives 0x12.
  std::vector<uint8_t> SubOps() const {
    std::vector<uint8_t> ops;
    for (const auto& r : recorder_->records) ops.push_back(r.cdb[0] == 0xF1 ? r.cdb[15] : r.cdb[0]);
    return ops;
  }
  // Empties the records, the controller's trace and the log together, so that later checks see
  // only what follows. Needs a drive from Make.
  void ClearRecords() {
    recorder_->records.clear();
    drive_.controller->ClearTrace();
    log_.clear();
  }

  std::string station_;
  sim::SimDrive drive_;
  std::unique_ptr<sim::SimTransport> transport_;
  std::unique_ptr<RecordingTransport> recorder_;
  std::unique_ptr<VendorChannel> channel_;
  std::vector<std::string> log_;
};

}  // namespace kestrum::testing
