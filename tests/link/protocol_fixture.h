// The machine protocol on fakes: a port side that records commands, an opener that records
// requests and hands out channels recording what they send, a clock the test moves, and the real
// script host with the example scripts copied into a station's script folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "link/machine_protocol.h"

namespace kestrum::testing {

struct FakePorts : PortControl {
  bool portManager = true;
  int portCount = 16;
  std::set<int> drives;                              // ports with a worker
  std::vector<std::pair<uint32_t, int>> commands;    // every command asked for
  bool HasPortManager() const override { return portManager; }
  int PortCount() const override { return portCount; }
  int RunCommand(uint32_t command, int port) override {
    commands.emplace_back(command, port);
    if (port < 0) return 0;
    return drives.count(port) ? 0 : -1;
  }
  int Count(uint32_t command, int port) const {
    int n = 0;
    for (const auto& c : commands) n += c.first == command && c.second == port;
    return n;
  }
};

struct Wire {
  std::vector<std::string> sent;  // one entry per send
  int closed = 0;
  bool failSends = false;
};

struct FakeChannel : LinkChannel {
  explicit FakeChannel(std::shared_ptr<Wire> w) : wire(std::move(w)) {}
  ~FakeChannel() override { ++wire->closed; }
  int SendBytes(const void* bytes, std::size_t length) override {
    if (wire->failSends) return 0;
    wire->sent.emplace_back(static_cast<const char*>(bytes), length);
    return 1;
  }
  std::shared_ptr<Wire> wire;
};

struct FakeOpener : LinkOpener {
  std::vector<LinkOpenRequest> requests;
  void BeginOpen(const LinkOpenRequest& request) override { requests.push_back(request); }
};

class ProtocolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLuaErrorSink([this](const std::string& m) { errors_.push_back(m); });
    // One folder, whatever the test's name holds (a table's case names follow a "/").
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    dir_ = std::filesystem::temp_directory_path() / ("kestrum_protocol_" + std::to_string(::getpid()) + "_" + test);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "script");
    const char* src = std::getenv("KESTRUM_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    // The example scripts, with a way for the test to read their counts of calls.
    for (const char* name : {"text_machine.lua", "hex_machine.lua"}) {
      std::filesystem::copy_file(std::filesystem::path(src) / "tests/link/scripts" / name,
                                 dir_ / "script" / name);
      std::ofstream(dir_ / "script" / name, std::ios::app) << "\nfunction CallsOf(field) return calls[field] end\n";
    }
    protocol_ = std::make_unique<MachineProtocol>(
        ports_, opener_, (dir_ / "script").string() + "/",
        MachineProtocol::Hooks{[this](LinkState s) { states_.push_back(s); },
                               [this](const std::string& l) { log_.push_back(l); },
                               [this](const LinkReason& r) { reasons_.push_back(r); }},
        [this] { return now_; });
  }
  void TearDown() override {
    protocol_.reset();
    SetLuaErrorSink(nullptr);
    std::filesystem::remove_all(dir_);
  }

  void WriteScript(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "script" / name, std::ios::binary) << text;
  }

  MachineLinkSettings Settings(const std::string& script) {
    MachineLinkSettings s;
    s.comPortName = "ttyS0";
    s.baudRate = 9600;
    s.serverIp = "127.0.0.1";
    s.tcpPort = 5000;
    s.initTimeoutSec = 10;
    s.scriptFile = script;
    return s;
  }

  // Selects the mode and completes the opening with a fresh recording channel.
  std::shared_ptr<Wire> Connect(int mode, const MachineLinkSettings& settings) {
    const std::size_t before = opener_.requests.size();
    protocol_->SelectMode(mode, settings);
    EXPECT_EQ(opener_.requests.size(), before + 1) << (log_.empty() ? "" : log_.back());
    if (opener_.requests.size() != before + 1) return nullptr;
    auto wire = std::make_shared<Wire>();
    protocol_->OnLinkOpened(opener_.requests.back().generation,
                            std::make_unique<FakeChannel>(wire), LinkReason{});
    EXPECT_EQ(protocol_->State(), LinkState::kConnected);
    return wire;
  }

  // How often the loaded example script counted a call of its own.
  int ScriptCalls(const char* field) {
    int n = -1;
    EXPECT_EQ(CallLuaFunction(*protocol_->Script(), "CallsOf", "s>i", field, &n), 1);
    return n;
  }

  // A port's run as the port side reports it: started, then ended with the code.
  void RunEnds(int port, bool success, const char* code) {
    protocol_->OnPortStarted(port);
    protocol_->SetPortResultCode(port, success, code);
  }

  FakePorts ports_;
  FakeOpener opener_;
  int64_t now_ = 1000;
  std::unique_ptr<MachineProtocol> protocol_;
  std::vector<LinkState> states_;
  std::vector<std::string> log_;
  std::vector<LinkReason> reasons_;  // why openings failed
  std::vector<std::string> errors_;
  std::filesystem::path dir_;
};

}  // namespace kestrum::testing
