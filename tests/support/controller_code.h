// The controllers' code files a station folder needs before a run can load its drives.
#pragma once

#include <string>

#include "platform/app_env.h"
#include "platform/files.h"

namespace kestrum::testing {

inline void WriteControllerCode() {
  for (const char* family : {"8463", "8563"}) {
    MakeDirs(GetAppFolder() + "code/" + family);
    AtomicWriteFile(GetAppFolder() + "code/" + family + "/code.bin", std::string(2048, '\x5A'), 0644);
  }
}

}  // namespace kestrum::testing
