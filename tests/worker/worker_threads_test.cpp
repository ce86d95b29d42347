#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "worker/protocol/param_block.h"
#include "worker_fixture.h"

namespace kestrum::testing {
namespace {

// Vendor sessions (code download to session end) of one controller, in command order: false when
// a session opened inside another.
bool SessionsNested(const std::vector<sim::TraceEntry>& trace, int* sessions) {
  bool open = false;
  *sessions = 0;
  for (const auto& t : trace) {
    if (!t.Vendor()) continue;
    if (t.SubOp() == vendor::kOpDownloadCode) {
      if (open) return true;
      open = true;
      ++*sessions;
    } else if (t.SubOp() == vendor::kOpEndSession) {
      open = false;
    }
  }
  return false;
}

// The capacity query and the LUN list come from other threads while refreshes and runs go on:
// their vendor sequences never interleave with the worker's own.
TEST_F(WorkerBusTest, OtherCallersNeverInterleaveWithTheWorkersSequences) {
  sim::DriveDescription d;
  d.model = sim::ControllerModel::Vell;
  d.faults.latencyMs = 1;
  PluggedDrive p = Plug(d, 1);
  auto w = MakeWorker(p.key);
  ASSERT_EQ(w->Open(), 1);
  Format(*w, TestVolumeLayout{8, 16384, 16000, "K", "FAT32"});
  auto block = p.controller->ParamBlockBytes();
  uint32_t sum = 0;
  for (int i = 0; i < 4; ++i) sum += vendor::GetBe32(&block[30 + 4 * i]);
  const uint32_t expectedMb = sum / 2048;
  w->SetRunItemsHookForTest([](CI2CObject& self) {
    ParamBlock pb;
    return ReadParamBlockInSequence(*self.Channel(), pb) < 0 ? -1 : 0;
  });
  p.controller->ClearTrace();

  std::atomic<bool> done{false};
  std::atomic<int> answers{0}, wrong{0};
  std::thread query([&] {
    while (!done) {
      const uint32_t mb = w->GetTotalCapacityMb();
      if (mb != 0xFFFFFFFFu) {
        ++answers;
        if (mb != expectedMb) ++wrong;
      }
    }
  });
  std::thread usbInfo([&] {
    for (int i = 0; i < 5 && !done; ++i) w->SendUsbInfo();
  });
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w->Refresh(), 0);
    EXPECT_EQ(w->Run(), 0);
  }
  usbInfo.join();
  done = true;
  query.join();
  int sessions = 0;
  EXPECT_FALSE(SessionsNested(p.controller->Trace(), &sessions));
  EXPECT_GT(sessions, 8);
  EXPECT_GT(answers.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// The log is appended on the worker's thread while the user-interface thread copies it.
TEST_F(WorkerBusTest, LogCopiesWhileItGrows) {
  auto w = MakeWorker("/none");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const int32_t n = w->GetLogText(nullptr, 0);
      std::u16string buffer(static_cast<std::size_t>(n) + 64, u'\0');
      const int32_t m = w->GetLogText(buffer.data(), static_cast<int32_t>(buffer.size()));
      EXPECT_GE(m, n);
    }
  });
  for (int i = 0; i < 2000; ++i) w->AppendLog("line");
  done = true;
  reader.join();
  EXPECT_EQ(w->GetLogText(nullptr, 0), 2000 * 6 + 1);
}

}  // namespace
}  // namespace kestrum::testing
