// The serial link on the slave side of a pseudo-terminal pair; the test plays the machine on the
// master side.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "link/link_log.h"
#include "link/serial_port.h"
#include "link_test_window.h"
#include "platform/text.h"

namespace kestrum {
namespace {

using namespace std::string_literals;
using testing::LinkTestWindow;

// Drives the serial link through the slave end of a pseudo-terminal while the test writes and
// reads raw bytes on the master end. Received frames come back as window messages, so a test
// writes, pumps with WaitForCount and then inspects what LinkTestWindow recorded. The link is a
// local of the test body, so it goes away before TearDown removes the log sink and before the
// terminal and window members are destroyed. Refused names and settings are checked through the
// reason text, and the termios conversion is checked on plain structures without a port.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    // The slave side cannot be opened until it is unlocked, so both calls come before the path is
    // handed out.
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    // ptsname returns static storage that a later call may overwrite, so the path is copied at
    // once.
    slavePath_ = ::ptsname(master_);
  }
  ~Pty() { CloseMaster(); }
  const std::string& slavePath() const { return slavePath_; }
  void Write(const std::string& s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Collects output until n bytes are there, and returns what it has on a time-out, error or
  // hang-up. The time-out restarts with each wait. One read may take more than n bytes, so surplus
  // bytes already queued also show up in an exact comparison.
  std::string Read(std::size_t n, int timeoutMs = 2000) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1) break;
      ssize_t r = ::read(master_, buf, sizeof buf);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // Closing the master hangs up the slave. The reset to -1 lets the destructor call this again
  // after a test has done so.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string slavePath_;
};

class SerialLinkTest : public ::testing::Test {
 protected:
  // The code page is fixed so that the expected bytes do not depend on the machine's locale. The
  // sink captures this fixture, so TearDown has to remove it before log_ is destroyed.
  void SetUp() override {
    SetAnsiCodePage(1252);
    SetLinkLogSink([this](const std::string& line) { log_.push_back(line); });
  }
  void TearDown() override { SetLinkLogSink(nullptr); }

  std::unique_ptr<CMachineLink> Open(int hexMode, uint32_t baud = 9600, int parity = kParityNone,
                                     int dataBits = 8, int stopBits = kStopBitsOne) {
    LinkReason why;
    auto link = CMachineLink::OpenCom(window_.hwnd(), pty_.slavePath(), baud, parity, dataBits,
                                      stopBits, hexMode, &why);
    // A function that returns a value cannot use ASSERT, so a failed open is recorded here and
    // callers still check for null before using the link.
    EXPECT_NE(link, nullptr) << why.English();
    return link;
  }

  LinkTestWindow window_;
  Pty pty_;
  std::vector<std::string> log_;
};

TEST_F(SerialLinkTest, RawModePassesControlBytesAndEchoesNothing) {
  auto link = Open(1);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->IsCom());
  // The s suffix keeps the leading NUL, which would otherwise end the string. Between the start
  // byte 0x00 and the end byte 0x09 stand XON, XOFF, CR, LF and Ctrl-C, which a cooked terminal
  // would swallow, translate or turn into a signal.
  pty_.Write("\x00\x11\x13\x0d\x0a\x03\x09"s);
  ASSERT_TRUE(window_.WaitForCount(1));
  EXPECT_EQ(window_.messages()[0].message, WM_LINK_DATA);
  EXPECT_EQ(window_.messages()[0].bytes,
            (std::vector<uint8_t>{0x00, 0x11, 0x13, 0x0d, 0x0a, 0x03, 0x09}));
  EXPECT_EQ(pty_.Read(1, 100), "");  // a cooked tty would echo
}

TEST_F(SerialLinkTest, TextFramesSeveralAndSplit) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  // The two bytes before the first @ are dropped, two whole frames are delivered, and "@C" has to
  // be held until "3+" completes it.
  pty_.Write("??@A1+@B2+@C");
  ASSERT_TRUE(window_.WaitForCount(2));
  EXPECT_EQ(window_.PumpFor(50), 0u);
  pty_.Write("3+");
  ASSERT_TRUE(window_.WaitForCount(3));
  EXPECT_EQ(window_.messages()[0].text, "@A1+");
  EXPECT_EQ(window_.messages()[1].text, "@B2+");
  EXPECT_EQ(window_.messages()[2].text, "@C3+");
}

TEST_F(SerialLinkTest, BytesTheMachineSentBeforeTheOpeningAreKept) {
  // The port is already raw (as a previous program left it), so the machine's frame waits in it.
  const int early = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(early, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(early, &raw), 0);
  ::cfmakeraw(&raw);
  // In canonical mode a frame without a newline does not become readable, so the poll below
  // depends on raw mode being set before the write.
  ASSERT_EQ(::tcsetattr(early, TCSANOW, &raw), 0);
  pty_.Write("@E1+");
  pollfd p{early, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);  // queued on the port's side
  // The early descriptor is closed after this open, so the slave side is not left without an open
  // descriptor in between, which could discard the queued frame.
  auto link = Open(0);
  ::close(early);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(window_.WaitForCount(1));
  EXPECT_EQ(window_.messages()[0].text, "@E1+");
}

TEST_F(SerialLinkTest, OversizeFrameIsDroppedAndLogged) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  // These 3001 bytes have no end byte and pass the 258-byte limit, so nothing may be delivered
  // yet.
  pty_.Write("@" + std::string(3000, 'n'));
  EXPECT_EQ(window_.PumpFor(100), 0u);
  // The first + ends the oversize frame, and the link must pick up again at the next @.
  pty_.Write("+@fine+");
  ASSERT_TRUE(window_.WaitForCount(1));
  EXPECT_EQ(window_.messages()[0].text, "@fine+");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("longer than 258"), std::string::npos);
}

TEST_F(SerialLinkTest, SendsTextAndBytes) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  // The text goes in as UTF-8 and out in code page 1252: C3 A9 becomes the single byte E9, so four
  // bytes reach the machine.
  EXPECT_EQ(link->SendText("@R\xc3\xa9+"), 1);
  EXPECT_EQ(pty_.Read(4), "@R\xe9+");
  const uint8_t raw[] = {0x00, 0x0d, 0x0a, 0x09};
  EXPECT_EQ(link->SendBytes(raw, sizeof raw), 1);
  EXPECT_EQ(pty_.Read(4), "\x00\x0d\x0a\x09"s);  // no CR/LF mapping on output
}

TEST_F(SerialLinkTest, SecondOpenOfThePortIsRefused) {
  auto first = Open(0);
  ASSERT_NE(first, nullptr);
  LinkReason why;
  // Calls OpenCom directly because the Open helper would record the expected refusal as a failure.
  auto second = CMachineLink::OpenCom(window_.hwnd(), pty_.slavePath(), 9600, 0, 8, 0, 0, &why);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(why.English().find("in use"), std::string::npos) << why.English();
  // Destroying the first link must release the port; the third open proves that the refused
  // attempt left no claim on it either.
  first.reset();
  auto third = Open(0);
  EXPECT_NE(third, nullptr);
}

TEST_F(SerialLinkTest, MachineSideGoingAwayIsReported) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  pty_.CloseMaster();
  ASSERT_TRUE(window_.WaitForCount(1));
  EXPECT_EQ(window_.messages()[0].message, WM_LINK_CLOSED);
  // wParam is unsigned, so the cast is needed to recognise -1.
  const auto rc = static_cast<LRESULT>(window_.messages()[0].wParam);
  EXPECT_TRUE(rc == 0 || rc == -1) << rc;  // end of file or EIO, by kernel version
  EXPECT_EQ(window_.PumpFor(50), 0u);
  EXPECT_EQ(link->SendText("@late+"), 0);
}

TEST_F(SerialLinkTest, StationCloseReturnsWhileTheReaderWaitsOnThisThread) {
  auto link = Open(0);
  ASSERT_NE(link, nullptr);
  pty_.Write("@1+@2+@3+");
  // Sleeping without pumping gives the reader time to block in its send to this thread. Close must
  // still return, although this thread is not handling messages.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  link->Close();
  EXPECT_EQ(window_.PumpFor(50), 0u);
  EXPECT_EQ(link->SendText("x"), 0);
  // The port is free again.
  EXPECT_NE(Open(0), nullptr);
}

TEST_F(SerialLinkTest, NonStandardBaudRateIsApplied) {
  // 250000 has no standard speed code, so this open takes the custom-rate path. A pseudo-terminal
  // has no real line speed; the frame shows that the port still works after that path.
  auto link = Open(0, 250000, kParityNone, 8, kStopBitsTwo);
  ASSERT_NE(link, nullptr);
  pty_.Write("@x+");
  ASSERT_TRUE(window_.WaitForCount(1));
}

TEST_F(SerialLinkTest, SettingsThePortDoesNotKeepAreRefused) {
  // A pseudo-terminal forces 8 data bits without parity, as a driver without mark parity would
  // drop that bit: the open reads the settings back instead of trusting tcsetattr.
  LinkReason why;
  auto link = CMachineLink::OpenCom(window_.hwnd(), pty_.slavePath(), 9600, kParityEven, 7,
                                    kStopBitsOne, 0, &why);
  EXPECT_EQ(link, nullptr);
  EXPECT_NE(why.English().find("does not accept these data bits, parity and stop bits"), std::string::npos)
      << why.English();
  EXPECT_NE(Open(0), nullptr);  // the refused open left the port free
}

struct BadSerial {
  uint32_t baud;
  int parity;
  int dataBits;
  int stopBits;
  const char* reasonPart;
};

// Builds on the serial fixture, so each row gets its own terminal, window and log.
class SerialLinkRefused : public SerialLinkTest, public ::testing::WithParamInterface<BadSerial> {};

TEST_P(SerialLinkRefused, OpenFailsWithAClearReason) {
  const BadSerial& b = GetParam();
  LinkReason why;
  auto link = CMachineLink::OpenCom(window_.hwnd(), pty_.slavePath(), b.baud, b.parity,
                                    b.dataBits, b.stopBits, 0, &why);
  EXPECT_EQ(link, nullptr);
  EXPECT_NE(why.English().find(b.reasonPart), std::string::npos) << why.English();
  ASSERT_FALSE(log_.empty());
  // The refusal must reach the log as well as the caller's reason.
  EXPECT_NE(log_.back().find(b.reasonPart), std::string::npos);
}

// Each row spoils one value and keeps the others valid, so the reason can be tied to that value.
INSTANTIATE_TEST_SUITE_P(Table, SerialLinkRefused,
                         ::testing::Values(BadSerial{9600, 0, 8, kStopBitsOneAndHalf, "1.5 stop bits"},
                                           BadSerial{9600, 0, 8, 255, "stop bits 255"},
                                           BadSerial{9600, 255, 8, 0, "parity 255"},
                                           BadSerial{9600, 0, 9, 0, "9 data bits"},
                                           BadSerial{0, 0, 8, 0, "baud rate 0"}));

TEST(SerialLinkOpen, NamesThatAreNoPortAreRefused) {
  LinkTestWindow window;
  SetLinkLogSink([](const std::string&) {});
  LinkReason why;
  EXPECT_EQ(CMachineLink::OpenCom(window.hwnd(), "", 9600, 0, 8, 0, 0, &why), nullptr);
  for (const char* name : {"../etc/passwd", "pts/../../etc/passwd", "pts//1", "pts/", "."}) {
    // Cleared for each name, so that the text of an earlier refusal cannot satisfy the search.
    why = {};
    EXPECT_EQ(CMachineLink::OpenCom(window.hwnd(), name, 9600, 0, 8, 0, 0, &why), nullptr) << name;
    EXPECT_NE(why.English().find("not a serial port name"), std::string::npos) << name << ": " << why.English();
  }
  EXPECT_EQ(CMachineLink::OpenCom(window.hwnd(), "/dev/null", 9600, 0, 8, 0, 0, &why), nullptr);
  EXPECT_NE(why.English().find("not a serial port"), std::string::npos) << why.English();
  // A bare name is looked up under /dev, which is why the reason shows the full path.
  EXPECT_EQ(CMachineLink::OpenCom(window.hwnd(), "ttyKestrumMissing9", 9600, 0, 8, 0, 0, &why),
            nullptr);
  EXPECT_NE(why.English().find("/dev/ttyKestrumMissing9"), std::string::npos) << why.English();
  SetLinkLogSink(nullptr);
}

struct TermiosCase {
  int parity;
  int dataBits;
  int stopBits;
  tcflag_t expectedBits;  // within CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
};

class SerialTermios : public ::testing::TestWithParam<TermiosCase> {};

TEST_P(SerialTermios, SettingsBecomeRawTermios) {
  const TermiosCase& c = GetParam();
  termios tio{};
  // The flags start out set to what a raw port must not have, so the test shows that they are
  // cleared, not merely left at zero. The same holds for custom, which starts as true.
  tio.c_lflag = ECHO | ICANON | ISIG;
  tio.c_iflag = IXON | ICRNL;
  tio.c_oflag = OPOST | ONLCR;
  tio.c_cflag = CRTSCTS;
  bool custom = true;
  LinkReason why;
  ASSERT_TRUE(MakeRawSerialTermios(tio, SerialSettings{115200, c.parity, c.dataBits, c.stopBits},
                                   &custom, &why))
      << why.English();
  EXPECT_FALSE(custom);
  EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.expectedBits);
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  // CLOCAL makes the port ignore the modem status lines, and CREAD enables the receiver.
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
}

// PARODD selects odd parity. With CMSPAR added, the odd setting becomes mark and the even one
// becomes space.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialTermios,
    ::testing::Values(TermiosCase{kParityNone, 8, kStopBitsOne, CS8},
                      TermiosCase{kParityOdd, 7, kStopBitsOne, CS7 | PARENB | PARODD},
                      TermiosCase{kParityEven, 8, kStopBitsTwo, CS8 | PARENB | CSTOPB},
                      TermiosCase{kParityMark, 8, kStopBitsOne, CS8 | PARENB | PARODD | CMSPAR},
                      TermiosCase{kParitySpace, 5, kStopBitsOne, CS5 | PARENB | CMSPAR},
                      TermiosCase{kParityNone, 6, kStopBitsTwo, CS6 | CSTOPB}));

TEST(SerialTermiosBaud, RateWithoutACodeAsksForTheCustomPath) {
  termios tio{};
  bool custom = false;
  LinkReason why;
  // The call succeeds although 250000 has no speed code; the custom flag tells the caller that the
  // rate must be set another way.
  ASSERT_TRUE(MakeRawSerialTermios(tio, SerialSettings{250000, 0, 8, 0}, &custom, &why));
  EXPECT_TRUE(custom);
}

}  // namespace
}  // namespace kestrum
