// A fresh station folder per test, and helpers to write and read raw files in it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/app_env.h"
#include "settings/settings.h"

namespace kestrum::testing {

inline std::vector<uint8_t> RecordBytes(const SettingsRecord& r) {
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(b, b + sizeof r);
}

// Every byte set, different per seed: texts without terminators, reserved bytes non-zero.
inline SettingsRecord PatternRecord(uint32_t seed) {
  SettingsRecord r;
  auto* b = reinterpret_cast<uint8_t*>(&r);
  uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < sizeof r; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>((x >> 16) | 1);
  }
  r.tag = kSettingsTag;
  r.linkedCfgPath[0] = u'\0';  // no linked file unless a test names one
  return r;
}

// Writes path into linkedCfgPath, keeping the bytes after its terminator as they were.
inline void NameLinkedFile(SettingsRecord& r, const std::string& path) {
  const std::u16string p = Utf8ToUtf16(path);
  std::copy(p.begin(), p.end(), r.linkedCfgPath);
  r.linkedCfgPath[p.size()] = u'\0';
}

class StationFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    SetAppFolder(dir_ + "/");
    WorkerSettings::Instance().ForgetCommittedSerialProgress();
  }
  void TearDown() override {
    SetAppFolder("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string DefaultCfg() const { return Path("Default.cfg"); }

  static void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }
  static void WriteRecord(const std::string& path, const SettingsRecord& r) { WriteBytes(path, RecordBytes(r)); }
  static std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string dir_;
};

}  // namespace kestrum::testing
