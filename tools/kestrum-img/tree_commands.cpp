/*
 * Turns one command line into a call on the volume and its result into an exit status.
 * RunTreeCommand picks the branch by command name and argument count, converts the UTF-8 volume
 * paths to absolute backslash form and calls the matching CFileSystem method. The volume's
 * transfer failure count is read before that call, and a failed call hands it to ReportFailure
 * together with the paths.
 */
#include "tools/kestrum-img/tree_commands.h"

#include <cstdio>

#include "platform/text.h"
#include "tools/kestrum-img/refusal.h"

namespace kestrum::img {
namespace {

// "/" or "\" separated, absolute; a trailing separator is kept (it means "the contents of").
std::u16string TreeVolumePath(const std::string& utf8) {
  // "a/b/" becomes "\a\b\", and an empty argument becomes "\", the root.
  std::u16string p = Utf8ToUtf16(utf8);
  for (char16_t& c : p)
    if (c == u'/') c = u'\\';
  if (p.empty() || p[0] != u'\\') p.insert(p.begin(), u'\\');
  return p;
}

// For calls that name the entry itself: "/a//" gives "\a", while the root keeps its single
// separator.
std::u16string PlainVolumePath(const std::string& utf8) {
  std::u16string p = TreeVolumePath(utf8);
  while (p.size() > 1 && p.back() == u'\\') p.pop_back();
  return p;
}

// before has to be the count read ahead of the failing call; target is filled by mv alone.
int Refused(CFileSystem* volume, const char* what, const std::string& name, const std::u16string& path, bool writes,
            uint64_t before, const std::u16string& target = u"") {
  return ReportFailure(volume, what, name, {what, path, target, writes, before});
}

// False also when the search cannot start, so it does not prove the folder empty. The loop stops
// at the first name other than "." and "..".
bool HasChildren(CFileSystem* volume, const std::u16string& folder) {
  FsFindData data;
  FsFindHandle* find = volume->FindFirstFile(folder + u"\\*", &data);
  if (find == InvalidFindHandle()) return false;
  bool any = false;
  do {
    const std::u16string name = data.fileName;
    any = name != u"." && name != u"..";
  } while (!any && volume->FindNextFile(find, &data));
  volume->FindClose(find);
  return any;
}

}  // namespace

// The same five commands pass writes as true to Refused below; keep the two in step.
bool IsTreeWriteCommand(const std::string& command) {
  return command == "mkdir" || command == "rmdir" || command == "mv" || command == "copyin" || command == "deltree";
}

const char* TreeUsage() {
  return "       mkdir VOLPATH... | rmdir VOLPATH... | mv FROM TO | copyin HOSTPATH [VOLDIR] |\n"
         "       copyout VOLPATH HOSTDIR | compare HOSTPATH [VOLDIR] | deltree VOLPATH\n";
}

// An unknown command and a wrong argument count both return false, with *rc left at 0.
bool RunTreeCommand(CFileSystem* volume, const std::string& command, const std::vector<std::string>& args, int* rc) {
  *rc = 0;
  uint64_t before = volume->TransferFailures();
  if (command == "mkdir" && !args.empty()) {
    for (const auto& path : args) {
      // Read again for each path, so a transfer that failed on an earlier one is not counted
      // against this one. Later paths are still tried after a failure.
      before = volume->TransferFailures();
      if (volume->GetFileAttributes(PlainVolumePath(path)) != kInvalidFileAttributes) {
        std::fprintf(stderr, "kestrum-img: mkdir %s failed: it already exists\n", path.c_str());
        *rc = 1;
      } else if (!volume->CreateDirectory(PlainVolumePath(path), nullptr)) {
        *rc = Refused(volume, "mkdir", path, PlainVolumePath(path), true, before);
      }
    }
  } else if (command == "rmdir" && !args.empty()) {
    for (const auto& path : args) {
      before = volume->TransferFailures();
      if (!volume->RemoveDirectory(PlainVolumePath(path))) {
        // "Not empty" is reported only if no transfer failed during the removal and the path is
        // not the root; other failures go to Refused.
        if (volume->TransferFailures() == before && PlainVolumePath(path) != u"\\" &&
            HasChildren(volume, PlainVolumePath(path))) {
          std::fprintf(stderr, "kestrum-img: rmdir %s failed: the folder is not empty\n", path.c_str());
          *rc = 1;
        } else {
          *rc = Refused(volume, "rmdir", path, PlainVolumePath(path), true, before);
        }
      }
    }
  } else if (command == "mv" && args.size() == 2) {
    if (!volume->MoveFile(PlainVolumePath(args[0]), PlainVolumePath(args[1])))
      *rc = Refused(volume, "mv", args[0] + " to " + args[1], PlainVolumePath(args[0]), true, before,
                    PlainVolumePath(args[1]));
  } else if (command == "copyin" && (args.size() == 1 || args.size() == 2)) {
    const std::u16string dir = args.size() == 2 ? PlainVolumePath(args[1]) : u"\\";
    // Refused before anything is written when it cannot succeed, so that the image stays as it was.
    const std::string cause = CopyInPrecheck(volume, args[0], dir);
    if (!cause.empty()) {
      std::fprintf(stderr, "kestrum-img: copyin %s refused: %s\n", args[0].c_str(), cause.c_str());
      *rc = 1;
    } else if (!volume->CopyTreeFromHost(args[0], dir, nullptr, nullptr, 0, 2048)) {
      *rc = Refused(volume, "copyin", args[0], u"", true, before);
    }
  } else if (command == "copyout" && args.size() == 2) {
    // The trailing separator must reach the copy, since "/a/" means the contents of "\a"; the
    // report gets the plain path.
    if (!volume->CopyTreeToHost(TreeVolumePath(args[0]), args[1], nullptr, nullptr, 0, 2048))
      *rc = Refused(volume, "copyout", args[0], PlainVolumePath(args[0]), false, before);
  } else if (command == "compare" && (args.size() == 1 || args.size() == 2)) {
    const std::u16string dir = args.size() == 2 ? PlainVolumePath(args[1]) : u"\\";
    if (!volume->CompareTree(args[0], dir, nullptr, nullptr)) *rc = Refused(volume, "compare", args[0], u"", false, before);
  } else if (command == "deltree" && args.size() == 1) {
    if (!volume->DeleteTree(TreeVolumePath(args[0]), nullptr, nullptr))
      *rc = Refused(volume, "deltree", args[0], PlainVolumePath(args[0]), true, before);
  } else {
    return false;
  }
  return true;
}

}  // namespace kestrum::img
