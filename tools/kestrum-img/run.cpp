// kestrum-img: the volume engine on an image file, for tests, benchmarks and people.
//
//   kestrum-img IMAGE info
//   kestrum-img IMAGE ls [-r] [PATH]
//   kestrum-img IMAGE get VOLPATH HOSTFILE        (HOSTFILE "-" is standard output)
//   kestrum-img IMAGE put HOSTFILE VOLPATH
//   kestrum-img IMAGE put -d VOLDIR HOSTFILE...   (each file under its own name)
//   kestrum-img IMAGE rm VOLPATH...
//   kestrum-img IMAGE label [TEXT]                (no TEXT prints it; "" removes it)
//   kestrum-img IMAGE format [OPTIONS]            (see format_command.cpp)
//   and the namespace and tree commands of tree_commands.h.
//
// Volume paths take "/" or "\". Exit status: 0 done, 1 the volume refused, 2 usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs.h"
#include "fs/image_device.h"
#include "platform/text.h"
#include "tools/kestrum-img/format_command.h"
#include "tools/kestrum-img/refusal.h"
#include "tools/kestrum-img/run.h"
#include "tools/kestrum-img/tree_commands.h"

using namespace kestrum;

namespace {

constexpr uint32_t kChunk = 1 << 20;

// A page-aligned transfer buffer: the kernel copies to and from it at full speed.
struct Buffer {
  Buffer() : bytes(static_cast<uint8_t*>(std::aligned_alloc(4096, kChunk))) {}
  ~Buffer() { std::free(bytes); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint8_t* data() { return bytes; }
  uint8_t* bytes;
};

// The volume path of a command-line path, into out, whose storage is kept from call to call.
void VolumePathInto(const std::string_view utf8, std::u16string* out) {
  // rm takes tens of thousands of paths: an ASCII one is widened as it stands.
  const bool lead = utf8.empty() || (utf8[0] != '/' && utf8[0] != '\\');
  std::u16string& p = *out;
  p.assign(utf8.size() + (lead ? 1 : 0), u'\\');
  bool ascii = true;
  char16_t* next = p.data() + (lead ? 1 : 0);
  for (const char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    *next++ = c == '/' ? u'\\' : static_cast<char16_t>(c);
  }
  if (!ascii) {
    p = Utf8ToUtf16(std::string(utf8));
    for (char16_t& c : p)
      if (c == u'/') c = u'\\';
    if (p.empty() || p[0] != u'\\') p.insert(p.begin(), u'\\');
  }
  while (p.size() > 1 && p.back() == u'\\') p.pop_back();
}

std::u16string VolumePath(const std::string& utf8) {
  std::u16string p;
  VolumePathInto(utf8, &p);
  return p;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int Fail(CFileSystem* volume, const char* what, const std::string& name, const std::u16string& path = u"",
         bool writes = false, uint64_t failuresBefore = 0) {
  return img::ReportFailure(volume, what, name, {what, path, u"", writes, failuresBefore});
}

int List(CFileSystem* volume, const std::u16string& dir, bool recursive) {
  FsFindData data;
  FsFindHandle* find = volume->FindFirstFile(dir + u"\\*", &data);
  if (find == InvalidFindHandle()) return Fail(volume, "ls", Utf16ToUtf8(dir), dir);
  std::vector<std::u16string> subdirs;
  int rc = 0;
  do {
    const std::u16string name = data.fileName;
    if (name == u"." || name == u"..") continue;
    const std::u16string full = (dir == u"\\" ? u"" : dir) + u"\\" + name;
    const bool isDir = (data.attributes & kAttrDirectory) != 0;
    const unsigned long long size = (static_cast<unsigned long long>(data.sizeHigh) << 32) | data.sizeLow;
    std::printf("%c %10llu %s\n", isDir ? 'D' : 'F', size, Utf16ToUtf8(recursive ? full : name).c_str());
    if (isDir && recursive) subdirs.push_back(full);
  } while (volume->FindNextFile(find, &data));
  volume->FindClose(find);
  // As deep as any operation makes folders; a deeper one exists only on a damaged volume.
  for (const auto& sub : subdirs) {
    if (VolumePathDepth(sub) > kMaxFolderDepth) {
      std::fprintf(stderr, "kestrum-img: ls: %s lies deeper than %d folders\n", Utf16ToUtf8(sub).c_str(),
                   kMaxFolderDepth);
      rc = 1;
      continue;
    }
    rc |= List(volume, sub, recursive);
  }
  return rc;
}

int Get(CFileSystem* volume, const std::string& from, const std::string& to) {
  FsFileHandle* file = volume->CreateFile(VolumePath(from), 0, 0, nullptr, kOpenExisting, 0, nullptr);
  if (file == InvalidFileHandle()) return Fail(volume, "get", from, VolumePath(from));
  const int fd = to == "-" ? 1 : ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    volume->CloseHandle(file);
    std::perror(to.c_str());
    return 1;
  }
  Buffer buffer;
  int rc = 0;
  for (;;) {
    uint32_t got = 0;
    if (!volume->ReadFile(file, buffer.data(), kChunk, &got, nullptr)) {
      rc = Fail(volume, "read", from);
      break;
    }
    if (got == 0) break;
    if (::write(fd, buffer.data(), got) != static_cast<ssize_t>(got)) {
      std::perror(to.c_str());
      rc = 1;
      break;
    }
  }
  if (fd != 1) ::close(fd);
  volume->CloseHandle(file);
  return rc;
}

// Whether a file of size bytes fits where to names (replacing what is there); says why not.
bool Fits(CFileSystem* volume, const std::string& from, const std::u16string& to, uint64_t size) {
  if (volume->TypeCode() != kFsTypeExFat && size > 0xFFFFFFFFull) {
    std::fprintf(stderr, "kestrum-img: %s: a FAT file holds less than 4 GiB\n", from.c_str());
    return false;
  }
  uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
  // Where a part of the FAT cannot be read, nothing it lists can be taken: what was counted in the
  // rest is what there is.
  const bool counted = volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total) != 0;
  const bool partly = img::FatPartUnreadable(volume);
  if ((!counted && !partly) || spc == 0 || bps == 0) return true;
  const uint64_t cluster = uint64_t{spc} * bps;
  uint64_t available = uint64_t{freeClusters};
  FsFileAttributeData old{};
  if (volume->GetFileAttributesEx(to, 0, &old) && !(old.attributes & kAttrDirectory))
    available += (((uint64_t{old.sizeHigh} << 32) | old.sizeLow) + cluster - 1) / cluster;
  if ((size + cluster - 1) / cluster > available) {
    std::fprintf(stderr, "kestrum-img: %s: not enough free space on the volume%s\n", from.c_str(),
                 partly ? " that can be used: a part of the FAT cannot be read, and nothing it lists is taken"
                     : "");
    return false;
  }
  return true;
}

int Put(CFileSystem* volume, const std::string& from, const std::u16string& to) {
  const uint64_t before = volume->TransferFailures();
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(from.c_str());
    return 1;
  }
  struct stat st {};
  // Checked before anything is written, so that a file that cannot fit changes nothing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !Fits(volume, from, to, static_cast<uint64_t>(st.st_size))) {
    ::close(fd);
    return 1;
  }
  // The file appears (or an old one of the name switches to the new data) at the close: a put
  // that fails leaves the volume as it was.
  FsFileHandle* file = volume->CreateFile(to, 0, 0, nullptr, kCreateAlways, 0, nullptr);
  if (file == InvalidFileHandle()) {
    ::close(fd);
    return Fail(volume, "put", Utf16ToUtf8(to), to, true, before);
  }
  Buffer buffer;
  int rc = 0;
  for (;;) {
    size_t have = 0;
    while (have < kChunk) {
      const ssize_t n = ::read(fd, buffer.data() + have, kChunk - have);
      if (n < 0) {
        std::perror(from.c_str());
        rc = 1;
        break;
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    if (rc != 0 || have == 0) break;
    uint32_t written = 0;
    if (!volume->WriteFile(file, buffer.data(), static_cast<uint32_t>(have), &written, nullptr, 0)) {
      rc = Fail(volume, "write", Utf16ToUtf8(to), to, true, before);
      break;
    }
    if (have < kChunk) break;
  }
  ::close(fd);
  // A handle whose write failed puts nothing on the volume: its close fails too.
  if (!volume->CloseHandle(file) && rc == 0) rc = Fail(volume, "close", Utf16ToUtf8(to), to, true, before);
  return rc;
}

int Info(CFileSystem* volume) {
  char16_t label[260] = {}, name[260] = {};
  if (!volume->GetVolumeInformation(label, 260, name, 260)) return Fail(volume, "info", "");
  uint32_t spc = 0, bps = 0, freeClusters = 0, total = 0;
  const bool counted = volume->GetDiskFreeSpace(&spc, &bps, &freeClusters, &total) != 0;
  // A count that could not be made is not printed as one.
  const std::string free = counted ? std::to_string(freeClusters) : "unknown";
  std::printf("type %d\nname %s\nlabel %s\npartition_start %u\nbytes_per_sector %u\nsectors_per_cluster %u\n"
              "clusters %u\nfree_clusters %s\ndata_start %u\nused_end %u\n",
              volume->TypeCode(), Utf16ToUtf8(name).c_str(), Utf16ToUtf8(label).c_str(), volume->GetPartitionStart(),
              bps, spc, total, free.c_str(), volume->GetDataStartSector(), volume->GetUsedEndSector());
  if (counted) return 0;
  std::fprintf(stderr, "kestrum-img: info: the free clusters could not be counted: %s\n",
               img::FatPartUnreadable(volume) ? "a part of the FAT cannot be read"
                                              : img::FailureCause(volume, {"info", u"", u"", false}).c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kestrum-img IMAGE info | ls [-r] [PATH] | get VOLPATH HOSTFILE | put HOSTFILE VOLPATH |\n"
               "       put -d VOLDIR HOSTFILE... | rm VOLPATH... | label [TEXT] |\n"
               "       format [-t auto|fat12|fat32|exfat|ntfs] [-L label] [-l layout] [-s sysver] [-n sectors] [-V] |\n%s",
               img::TreeUsage());
  return 2;
}

}  // namespace

int kestrum::img::Run(int argc, char** argv, ImageSectorDevice* given) {
  if (argc < 3) return Usage();
  const std::string image = argv[1];
  const std::string command = argv[2];
  // rm may name tens of thousands of paths: those are read from argv as they stand, not copied.
  std::vector<std::string> args;
  if (command != "rm")
    for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
  if (command == "format") return RunFormatCommand(image, args);
  const bool writes = command == "put" || command == "rm" || (command == "label" && !args.empty()) ||
                      img::IsTreeWriteCommand(command);
  std::unique_ptr<ImageSectorDevice> opened;
  ImageSectorDevice* device = given;
  if (device == nullptr) {
    opened = ImageSectorDevice::OpenFile(image, writes);
    if (!opened) {
      std::perror(image.c_str());
      return 1;
    }
    device = opened.get();
  }
  int32_t status = 0;
  FsOpenFailure why;
  auto volume = CFileSystem::OpenVolume(device->Context(), &ImageSectorDevice::Read, &ImageSectorDevice::Write,
                                        device->SectorCount(), &status, &why);
  if (!volume) {
    std::fprintf(stderr, "kestrum-img: %s %s refused: %s\n", command.c_str(), image.c_str(), img::NoVolumeCause(why).c_str());
    return 1;
  }
  int rc = 0;
  if (command == "info") {
    rc = Info(volume.get());
  } else if (command == "ls") {
    bool recursive = false;
    if (!args.empty() && args[0] == "-r") {
      recursive = true;
      args.erase(args.begin());
    }
    rc = List(volume.get(), args.empty() ? u"\\" : VolumePath(args[0]), recursive);
  } else if (command == "get" && args.size() == 2) {
    rc = Get(volume.get(), args[0], args[1]);
  } else if (command == "put" && args.size() >= 3 && args[0] == "-d") {
    const std::u16string dir = VolumePath(args[1]);
    for (size_t i = 2; i < args.size() && rc == 0; ++i)
      rc = Put(volume.get(), args[i], (dir == u"\\" ? u"" : dir) + u"\\" + Utf8ToUtf16(BaseName(args[i])));
  } else if (command == "put" && args.size() == 2) {
    rc = Put(volume.get(), args[0], VolumePath(args[1]));
  } else if (command == "rm" && argc > 3) {
    // The deletions are written together at the end (a few writes per folder, not several per file).
    volume->BeginDeleteBatch();
    std::u16string path;
    for (int i = 3; i < argc; ++i) {
      VolumePathInto(argv[i], &path);
      const uint64_t before = volume->TransferFailures();
      if (!volume->DeleteFile(path)) rc = Fail(volume.get(), "rm", argv[i], path, true, before);
    }
    const uint64_t before = volume->TransferFailures();
    if (!volume->EndDeleteBatch()) rc = Fail(volume.get(), "rm", "(writing the deletions)", u"", true, before);
  } else if (command == "label" && args.empty()) {
    char16_t label[260] = {};
    if (!volume->GetVolumeInformation(label, 260, nullptr, 0)) rc = Fail(volume.get(), "label", "");
    else std::printf("%s\n", Utf16ToUtf8(label).c_str());
  } else if (command == "label" && args.size() == 1) {
    // A label that does not fit is refused, not cut.
    const std::string problem = img::LabelProblem(Utf8ToUtf16(args[0]), volume->TypeCode() == kFsTypeExFat);
    if (!problem.empty()) {
      std::fprintf(stderr, "kestrum-img: label %s refused: %s\n", args[0].c_str(), problem.c_str());
      rc = 1;
    } else if (!volume->SetVolumeLabel(Utf8ToUtf16(args[0]))) {
      rc = Fail(volume.get(), "label", args[0], u"", true);
    }
  } else if (img::RunTreeCommand(volume.get(), command, args, &rc)) {
  } else {
    rc = Usage();
  }
  volume->CloseAllHandles();
  // What a change that is done left undone beside it.
  const std::string notes = img::NotesText(volume->TakeNotes());
  if (!notes.empty()) std::fprintf(stderr, "kestrum-img: %s: done, but %s\n", command.c_str(), notes.c_str());
  return rc;
}
