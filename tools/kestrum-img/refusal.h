// Why kestrum-img could not do what it was asked, in words: a command that fails names its
// cause (a path or folder that is missing or of the wrong kind, a name that exists, a full root
// or volume, a read-only volume and why, a part of the FAT that cannot be read, the volume's
// status), and copyin measures the tree before it writes anything.
#pragma once

#include <cstdint>
#include <string>

#include "fs/volume.h"

namespace kestrum::img {

// What a failed command was asked to do.
struct Attempt {
  std::string command;    // "rm", "mkdir", "put", "get", "ls", "mv", "rmdir", "deltree", "label", ...
  std::u16string path;    // the volume path it worked on; empty when none
  std::u16string target;  // mv's target
  bool writes = false;
  // The volume's failed transfers before the attempt: one after it is the attempt's own cause.
  uint64_t failuresBefore = 0;
};

// Whether volume is a FAT volume a part of whose FAT could not be read.
bool FatPartUnreadable(CFileSystem* volume);
// Empty when the volume takes writes; else why it does not.
std::string ReadOnlyCause(CFileSystem* volume);
// The cause of a failed attempt.
std::string FailureCause(CFileSystem* volume, const Attempt& attempt);
// Prints "kestrum-img: WHAT NAME failed: CAUSE"; returns 1.
int ReportFailure(CFileSystem* volume, const char* what, const std::string& name, const Attempt& attempt);
// Why an image holds no volume the engine opens, from what the open found.
std::string NoVolumeCause(const FsOpenFailure& failure);
// The notes of what the volume did (FsNote bits) in words: what a change that is done left
// undone beside it. Empty for none.
std::string NotesText(uint32_t notes);
// Empty when label fits a label of the volume's kind (FAT: 11 bytes of the code page, none of the
// characters a short name may not hold; exFAT: 11 characters); else why it does not.
std::string LabelProblem(const std::u16string& label, bool exfat);

// Before a copyin of hostPath into volume folder dir: the reasons it cannot succeed that can be
// known without writing (read-only volume, a target that exists, not enough clusters or folder
// entries); the copy's own measure refuses names and depths. Empty when none.
std::string CopyInPrecheck(CFileSystem* volume, const std::string& hostPath, const std::u16string& dir);

// Bytes as people read them: "8.1 MB", "512 KB", "100 bytes".
std::string SizeText(uint64_t bytes);

}  // namespace kestrum::img
