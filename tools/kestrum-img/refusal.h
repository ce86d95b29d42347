// Why kestrum-img could not do what it was asked, in words: a command that fails names its
// cause (the volume's status, a read-only volume and why, a full volume, a name that exists or
// is missing), and copyin measures the tree before it writes anything.
#pragma once

#include <string>

#include "fs/volume.h"

namespace kestrum::img {

// Empty when the volume takes writes; else why it does not.
std::string ReadOnlyCause(CFileSystem* volume);
// The cause of a failed operation on volume path `path` (empty when none), for a command that
// writes or only reads.
std::string FailureCause(CFileSystem* volume, const std::u16string& path, bool writes);
// Prints "kestrum-img: WHAT NAME failed: CAUSE"; returns 1.
int ReportFailure(CFileSystem* volume, const char* what, const std::string& name, const std::u16string& path,
                  bool writes);

// Before a copyin of hostPath into volume folder dir: the reasons it cannot succeed that can be
// known without writing (read-only volume, a target that exists, not enough clusters or folder
// entries); the copy's own measure refuses names and depths. Empty when none.
std::string CopyInPrecheck(CFileSystem* volume, const std::string& hostPath, const std::u16string& dir);

// Bytes as people read them: "8.1 MB", "512 KB", "100 bytes".
std::string SizeText(uint64_t bytes);

}  // namespace kestrum::img
