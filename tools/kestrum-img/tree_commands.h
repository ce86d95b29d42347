// kestrum-img's namespace and tree commands:
//
//   kestrum-img IMAGE mkdir VOLPATH...
//   kestrum-img IMAGE rmdir VOLPATH...
//   kestrum-img IMAGE mv FROM TO
//   kestrum-img IMAGE copyin HOSTPATH [VOLDIR]    (HOSTPATH ending in "/": its contents)
//   kestrum-img IMAGE copyout VOLPATH HOSTDIR     (VOLPATH ending in "/": its contents)
//   kestrum-img IMAGE compare HOSTPATH [VOLDIR]
//   kestrum-img IMAGE deltree VOLPATH             ("/" empties the volume)
#pragma once

#include <string>
#include <vector>

#include "fs/volume.h"

namespace kestrum::img {

bool IsTreeWriteCommand(const std::string& command);
// False when the command is none of these; else *rc holds its exit status.
bool RunTreeCommand(CFileSystem* volume, const std::string& command, const std::vector<std::string>& args, int* rc);
const char* TreeUsage();

}  // namespace kestrum::img
