// The station in its window on the simulated bus, driven by a fake handling machine written here:
// over loopback TCP (text frames) and over a pty pair as its serial port (hex frames). The machine
// names the ports to test, the station runs the drives on them, and the machine receives one
// answer byte per port that matches the rows: the run's code, 0x95 for a named port that never
// got a drive, 0x97 for a port left out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/auto_control.h"
#include "app/main_window.h"
#include "app/sim_station.h"
#include "link/machine_protocol.h"
#include "tests/support/qt_pump.h"
#include "platform/app_env.h"
#include "platform/files.h"
#include "settings/settings.h"

namespace kestrum {
namespace {

using testing::PumpUntil;

// The machine's end of a byte stream: reads without blocking, so the station's loop keeps going.
struct MachineEnd {
  int fd = -1;
  std::string received;
  ~MachineEnd() {
    if (fd >= 0) ::close(fd);
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Poll() {
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      received.append(buf, static_cast<std::size_t>(n));
    }
  }
};

class LinkE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::EnsureQtApplication("e2e_link_test"); }
  void SetUp() override {
    char templ[] = "/tmp/kestrum_e2e_link_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    folder_ = templ;
    SetAppFolder(folder_);
    for (const char* family : {"8463", "8563"}) {
      MakeDirs(GetAppFolder() + "code/" + family);
      AtomicWriteFile(GetAppFolder() + "code/" + family + "/code.bin", std::string(2048, '\x5A'), 0644);
    }
    MakeDirs(GetAppFolder() + "script");
    const char* src = std::getenv("KESTRUM_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    for (const char* script : {"text_machine.lua", "hex_machine.lua"})
      std::filesystem::copy_file(std::filesystem::path(src) / "tests/link/scripts" / script,
                                 GetAppFolder() + "script/" + script);
  }
  void TearDown() override {
    SetAppFolder("");
    std::filesystem::remove_all(folder_);
  }

  // Default.cfg: one quick item per run, the link block as the test needs it.
  static void WriteSettings(const std::function<void(MachineLinkBlock&)>& link) {
    SettingsRecord r = MakeFreshRecord();
    r.testOrder[0] = kTestOrderEnabled | kItemVidPid;
    r.newVid = 0x1234;
    r.newPid = 0xABCD;
    r.link.initTimeoutSec = 2;
    link(r.link);
    std::string error;
    ASSERT_EQ(SaveSettings(r, SerialMerge::kKeepWorkers, &error), 0) << error;
  }

  // The station's window on the bus, its drives plugged.
  static std::unique_ptr<MainWindow> OpenStation(SimStation& station) {
    StationOptions options;
    options.languageOverride = kLangEnglish;
    UseSimulatedBus(options, station.Bus());
    auto w = std::make_unique<MainWindow>(std::move(options));
    EXPECT_NE(w->PortManager(), nullptr);
    station.PlugAll();
    return w;
  }

  static std::vector<int> DrivePorts(const MainWindow& w) {
    std::vector<int> ports;
    for (int r = 0; r < w.Rows().PortCount(); ++r)
      if (w.Rows().Present(r) && !w.Rows().Row(r).cells[12].empty()) ports.push_back(r);
    return ports;
  }

  // Flags for a cycle over the drives' ports and one empty port after them: 1 for each drive
  // and for that empty port, 0 for the empty ports between.
  static std::vector<int> CycleFlags(const std::vector<int>& drives) {
    std::vector<int> flags(static_cast<std::size_t>(drives.back() + 2), 0);
    for (int p : drives) flags[static_cast<std::size_t>(p)] = 1;
    flags.back() = 1;
    return flags;
  }

  // The answer the rows call for, port by port.
  static std::vector<uint8_t> ExpectedCodes(const MainWindow& w, const std::vector<int>& flags) {
    std::vector<uint8_t> codes;
    for (std::size_t p = 0; p < flags.size(); ++p) {
      if (!flags[p]) {
        codes.push_back(kCodeNotTested);
        continue;
      }
      auto it = w.ResultCodes().find(static_cast<int>(p));
      if (it == w.ResultCodes().end()) {
        codes.push_back(kCodeNoDrive);
        continue;
      }
      const bool pass = w.Rows().Row(static_cast<int>(p)).cells[16].rfind("Pass", 0) == 0;
      codes.push_back(RunAnswerCode(pass, it->second));
    }
    return codes;
  }

  std::string folder_;
};

TEST_F(LinkE2e, AMachineOverTcpStartsTheDrivesItNamesAndGetsTheirCodes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  WriteSettings([&](MachineLinkBlock& b) {
    SetFieldTextUtf8(b.serverIp, "127.0.0.1");
    b.tcpPort = ntohs(addr.sin_port);
    SetFieldTextUtf8(b.scriptFile, "text_machine.lua");
  });

  SimStation station(GetAppFolder() + "sim", 3);
  auto window = OpenStation(station);
  MainWindow& w = *window;
  ASSERT_TRUE(PumpUntil([&] { return DrivePorts(w).size() == 3; }));
  const std::vector<int> drives = DrivePorts(w);

  w.Machine()->SelectMode(kAutoTcp);
  // The window goes on while the link opens.
  EXPECT_EQ(w.Machine()->LinkStateText(), "...");
  MachineEnd machine;
  ASSERT_TRUE(PumpUntil([&] {
    if (machine.fd < 0) machine.fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return machine.fd >= 0 && w.Machine()->LinkStateText() == "Connect Success";
  }));
  EXPECT_EQ(w.Settings().autoControlMode, 2u);

  const std::vector<int> flags = CycleFlags(drives);
  std::string frame = "@S";
  for (int f : flags) frame += static_cast<char>('0' + f);
  frame += "+";
  machine.Write("noise" + frame);
  ASSERT_TRUE(PumpUntil([&] {
    machine.Poll();
    return machine.received.find("@R") != std::string::npos &&
           machine.received.back() == '+' && machine.received.size() > 4;
  })) << machine.received;
  ASSERT_EQ(machine.received.rfind("@OK+", 0), 0u) << machine.received;
  const std::string answer = machine.received.substr(4);

  std::string expected = "@R";
  char hex[3];
  for (uint8_t c : ExpectedCodes(w, flags)) {
    std::snprintf(hex, sizeof hex, "%02X", c);
    expected += hex;
  }
  expected += "+";
  EXPECT_EQ(answer, expected);
  // Every drive ran and passed; the empty port the machine named waited and answered 0x95.
  for (int p : drives) {
    EXPECT_EQ(w.Rows().Row(p).cells[16].rfind("Pass", 0), 0u) << p << ": " << w.Rows().Row(p).cells[16];
    EXPECT_TRUE(w.ResultCodes().count(p)) << p;
  }
  EXPECT_EQ(answer.substr(answer.size() - 3, 2), "95");

  // The same mode again keeps the connection: the next frame arrives on the same socket.
  w.Machine()->SelectMode(kAutoTcp);
  EXPECT_EQ(w.Machine()->LinkStateText(), "Connect Success");
  machine.received.clear();
  machine.Write("@S0+");
  ASSERT_TRUE(PumpUntil([&] {
    machine.Poll();
    return machine.received == "@OK+@R97+";
  })) << machine.received;

  // The machine goes away: the window says so.
  ::close(machine.fd);
  machine.fd = -1;
  ASSERT_TRUE(PumpUntil([&] { return w.Machine()->LinkStateText() == "Connect Lost"; }));
  w.Shutdown();
  ::close(listener);
}

TEST_F(LinkE2e, AMachineOnTheSerialPortSpeaksHexFrames) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave = ::ptsname(master);
  ASSERT_EQ(slave.rfind("/dev/", 0), 0u);
  slave = slave.substr(5);  // "pts/N": the record's port name is short
  ASSERT_LT(slave.size(), 8u);
  MachineEnd machine;
  machine.fd = master;
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  WriteSettings([&](MachineLinkBlock& b) {
    SetFieldTextUtf8(b.comPortName, slave);
    b.baudRate = 115200;
    b.parity = 0;
    b.dataBits = 8;
    b.stopBits = 0;
    SetFieldTextUtf8(b.scriptFile, "hex_machine.lua");
  });

  SimStation station(GetAppFolder() + "sim", 2);
  auto window = OpenStation(station);
  MainWindow& w = *window;
  ASSERT_TRUE(PumpUntil([&] { return DrivePorts(w).size() == 2; }));
  const std::vector<int> drives = DrivePorts(w);

  w.Machine()->SelectMode(kAutoCom);
  ASSERT_TRUE(PumpUntil([&] { return w.Machine()->LinkStateText() != "..."; }));
  ASSERT_EQ(w.Machine()->LinkStateText(), "Connect Success");
  EXPECT_EQ(w.Machine()->Protocol().HexMode(), 1);

  const std::vector<int> flags = CycleFlags(drives);
  std::string frame("\x00S", 2);
  frame += static_cast<char>(flags.size());
  for (int f : flags) frame += static_cast<char>(f);
  frame += '\t';
  machine.Write(frame);
  const std::size_t answerSize = flags.size() + 3;
  ASSERT_TRUE(PumpUntil([&] {
    machine.Poll();
    return machine.received.size() >= answerSize;
  })) << machine.received.size();
  std::string expected("\x00R", 2);
  for (uint8_t c : ExpectedCodes(w, flags)) expected += static_cast<char>(c);
  expected += '\t';
  EXPECT_EQ(machine.received, expected);
  for (int p : drives) EXPECT_EQ(w.Rows().Row(p).cells[16].rfind("Pass", 0), 0u) << p;
  w.Shutdown();
}

}  // namespace
}  // namespace kestrum
