// The host road's tree walks of the file items: copy a host folder's content into a folder of
// the drive's mounted volume, verify it there, empty a folder. Folders are paths ending in "/";
// the walks open every component relative to its parent's descriptor and never follow a
// symbolic link, so a path swapped under a running walk cannot lead it elsewhere.
//
// Each walk reports to a callback (context, code, path) and returns 1 (done) or 0 (stopped or
// failed). Threads: plain functions; any thread.
#pragma once

#include <functional>
#include <string>

namespace kestrum {

enum WalkCode : int {
  kWalkFile = 0,         // about to work on a file; path: its name. 0 ends the walk.
  kWalkMissing = -1,     // copy: the file could not be copied; verify: it is missing on the drive;
                         // delete: it could not be deleted
  kWalkFolder = -2,      // copy: the folder could not be created; verify: the file differs;
                         // delete: the folder could not be removed
  kWalkNotListed = -3,   // the source folder cannot be listed; the walk fails
  kWalkSkipped = -4,     // not a regular file or folder (link, FIFO, device): skipped
  kWalkBadName = -5,     // a name the drive's file system cannot hold: refused, the walk fails
};

using TreeCallback = int (*)(void* context, int code, const std::string& path);

int CopyDirectoryTree(const std::string& destination, const std::string& source, TreeCallback callback,
                      void* context);
int VerifyDirectoryTree(const std::string& destination, const std::string& source, TreeCallback callback,
                        void* context, const std::function<bool()>& stop = {});
int DeleteDirectoryTree(const std::string& path, TreeCallback callback, void* context);

// 1 when both regular files have the same size and bytes, else 0 (also when either cannot be
// read, a read ends early, or stop() turns true between chunks).
int FilesEqual(const std::string& driveFile, const std::string& sourceFile, const std::function<bool()>& stop = {});

// A name FAT and NTFS can hold: no control characters, none of \ / : * ? " < > |, not "." or "..".
bool IsPortableFileName(const std::string& name);

}  // namespace kestrum
