/*
 * Creates a uniquely named folder in the system's temporary directory and deletes it with its
 * contents when the object goes.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrum::testing {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "kestrum-dev-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kestrum::testing
