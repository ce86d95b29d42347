// kestrum-img IMAGE format: formats an image file (or a block device node) with the station's own
// formatter, or with NTFS through mkntfs.
//
//   kestrum-img IMAGE format [-t auto|fat12|fat32|exfat|ntfs] [-L label] [-l layout] [-s sysver]
//                            [-n sectors] [-V]
//
// -n creates (or truncates) FILE as a sparse file of that many sectors; -V reads every written
// piece back. The volume's geometry and the bytes written go to standard output.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "fs/format/disk_image.h"
#include "fs/format/image_file.h"
#include "fs/format/ntfs_format.h"
#include "fs/format/own_formatter.h"
#include "tools/kestrum-img/format_command.h"
#include "tools/kestrum-img/refusal.h"
#include "platform/text.h"

namespace {

// The limit is inclusive: both checks refuse only what is greater, so exactly 4294967296 sectors
// of 512 bytes pass.
constexpr std::uint64_t kMaxImageSectors = 1ull << 32;  // 2 TiB

int Usage() {
  std::fprintf(stderr,
               "usage: kestrum-img IMAGE format [-t auto|fat12|fat32|exfat|ntfs] [-L label]\n"
               "                    [-l layout 0-3|-1] [-s sysver 0|1] [-n sectors] [-V]\n");
  return 2;
}

const char* TypeName(kestrum::DiskImageFsType type) {
  switch (type) {
    case kestrum::DiskImageFsType::kFat12: return "FAT12";
    case kestrum::DiskImageFsType::kFat16: return "FAT16";
    case kestrum::DiskImageFsType::kFat32: return "FAT32";
    case kestrum::DiskImageFsType::kExFat: return "exFAT";
    default: return "none";
  }
}

// Base 0 takes decimal, 0x hex and octal with a leading 0, so "010" is 8. Text without digits
// leaves end at text, "12k" leaves end on the k, and an overflow sets errno; all three are
// refused. *out is written only on success, so a caller's default survives a refusal.
bool ParseNumber(const char* text, long long min, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 0);
  if (errno != 0 || end == text || *end != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int RunFormatCommand(const std::string& path, const std::vector<std::string>& args) {
  std::string type = "auto";
  std::string label;
  long long layout = 1;
  long long sysVer = 0;
  long long create = 0;
  bool verify = false;
  // An option that needs a value but stands last matches no branch and ends in Usage. The value is
  // taken as it stands even when it starts with a dash, which is what lets "-l -1" through. A
  // repeated option overrides the earlier one.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "-t" && hasValue) {
      type = args[++i];
    } else if (arg == "-L" && hasValue) {
      label = args[++i];
    } else if (arg == "-l" && hasValue) {
      if (!ParseNumber(args[++i].c_str(), -1, 3, &layout)) return Usage();
    } else if (arg == "-s" && hasValue) {
      if (!ParseNumber(args[++i].c_str(), 0, 1, &sysVer)) return Usage();
    } else if (arg == "-n" && hasValue) {
      if (!ParseNumber(args[++i].c_str(), 1, LLONG_MAX, &create)) return Usage();
      // A well-formed number that is too large counts as a failure (status 1), not as wrong usage
      // (status 2).
      if (static_cast<std::uint64_t>(create) > kMaxImageSectors) {
        std::fprintf(stderr, "kestrum-img: -n %s: an image has at most 4294967296 sectors (2 TiB)\n",
                     args[i].c_str());
        return 1;
      }
    } else if (arg == "-V") {
      verify = true;
    } else {
      return Usage();
    }
  }

  // A label that does not fit the volume's kind is refused, not cut, before the image is touched.
  const std::u16string request = kestrum::Utf8ToUtf16(type);
  if (!label.empty() && kestrum::FormatRequestFromName(request) != kestrum::FormatFsRequest::kNtfs) {
    struct stat st {};
    // With -n the requested count is used, since the file may not exist yet or is about to be
    // truncated. Otherwise the size is divided by 512: a 1 MiB file gives 2048 sectors. A path
    // that stat cannot read counts as 0.
    const std::uint64_t sectors = create ? static_cast<std::uint64_t>(create)
                                         : ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) / 512 : 0;
    kestrum::VolumeGeometry planned;
    // A trial computation, used only to learn whether the volume would be exFAT, because the two
    // label rules differ. Layout -1 is replaced by 1 here, as the image is not open yet and sector
    // 0 cannot be probed.
    kestrum::ComputeVolumeGeometry(static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFFull)),
                                   static_cast<kestrum::ImageLayoutMode>(layout == -1 ? 1 : layout),
                                   kestrum::FormatRequestFromName(request), static_cast<int>(sysVer), &planned);
    const std::string problem =
        kestrum::img::LabelProblem(kestrum::Utf8ToUtf16(label), planned.type == kestrum::DiskImageFsType::kExFat);
    if (!problem.empty()) {
      std::fprintf(stderr, "kestrum-img: format -L %s refused: %s\n", label.c_str(), problem.c_str());
      return 1;
    }
  }

  kestrum::ImageFile file;
  // create is 0 only when -n was not given, because ParseNumber demands at least 1 for it.
  const bool opened = create ? file.Create(path, static_cast<std::uint64_t>(create)) : file.Open(path);
  if (!opened) {
    std::fprintf(stderr, "kestrum-img: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  const std::uint64_t sectors = file.SectorCount();
  const std::u16string name = kestrum::Utf8ToUtf16(type);
  const std::u16string wideLabel = kestrum::Utf8ToUtf16(label);

  // The image is closed before FormatWithFmifs, which gets the path and not the open file. With
  // -n, Create has already made the file by then. The -l, -s and -V settings are not passed on,
  // and the log is printed on success and failure alike.
  if (kestrum::FormatRequestFromName(name) == kestrum::FormatFsRequest::kNtfs) {
    file.Close();
    kestrum::NtfsFormatOptions options;
    options.allowImageFile = true;
    std::string log;
    const auto ok = kestrum::FormatWithFmifs(wideLabel, 0, path, name, options, &log);
    std::fputs(log.c_str(), stdout);
    return ok ? 0 : 1;
  }
  // Only an existing image can get here with too many sectors; a size from -n was checked while
  // parsing.
  if (sectors > kMaxImageSectors) {
    std::fprintf(stderr, "kestrum-img: %s is larger than 2 TiB: a volume's sector count has 32 bits\n",
                 path.c_str());
    return 1;
  }
  // A 2 TiB image is one sector past what the count can say: the volume leaves the last one out,
  // as mkfs.fat and mkfs.exfat do.
  const std::uint32_t volumeSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors, 0xFFFFFFFFull));

  kestrum::SectorAccess io = file.Access();
  int usedLayout = static_cast<int>(layout);
  // Layout -1 takes the layout from what sector 0 holds: the probe stores it in usedLayout, or
  // returns 0 when the read fails. It has to run before io.read is cleared below.
  if (usedLayout == -1 && kestrum::ProbeSectorZero(io, &usedLayout) == 0) {
    std::fprintf(stderr, "kestrum-img: cannot read sector 0 of %s\n", path.c_str());
    return 1;
  }
  kestrum::VolumeGeometry g;
  // This geometry serves only the report at the end. FormatRawDevice is not handed it, so both
  // calls must be given the same size, layout, type and sysver, or the report would describe
  // another volume.
  kestrum::ComputeVolumeGeometry(volumeSectors,
                                 static_cast<kestrum::ImageLayoutMode>(usedLayout),
                                 kestrum::FormatRequestFromName(name), static_cast<int>(sysVer), &g);
  // Without -V the formatter gets no read callback and so cannot read back what it wrote.
  if (!verify) io.read = nullptr;
  kestrum::WriteStats stats;
  kestrum::FormatFailure failure = kestrum::FormatFailure::kNone;
  const int ok = kestrum::FormatRawDevice(io, name, wideLabel, volumeSectors, 0,
                                          static_cast<int>(sysVer), usedLayout, &failure,
                                          &stats);
  // Sync runs only after a successful format. When it is Sync that fails, failure is still kNone
  // and the initial text of why stands.
  if (!ok || !file.Sync()) {
    const char* why = "the image file could not be synced";
    switch (failure) {
      case kestrum::FormatFailure::kProbeFailed: why = "sector 0 cannot be read"; break;
      case kestrum::FormatFailure::kSizeRefused: why = "no volume of that kind fits the image"; break;
      case kestrum::FormatFailure::kZeroSectorFailed: why = "the old boot sector cannot be cleared"; break;
      case kestrum::FormatFailure::kWriteFailed: why = "the volume did not arrive whole"; break;
      case kestrum::FormatFailure::kNone: break;
    }
    std::fprintf(stderr, "kestrum-img: format of %s failed: %s\n", path.c_str(), why);
    return 1;
  }
  // Sectors are turned into bytes for the report: 2048 written sectors print as 1048576.
  std::printf("type %s\nsectors per cluster %u\npartition start %u\nvolume sectors %u\n"
              "reserved sectors %u\nFAT sectors %u\nclusters %u\ndata start %u\n"
              "bytes written %llu\ncommands %u\n",
              TypeName(g.type), g.sectorsPerCluster, g.partitionStart, g.volumeSectors,
              g.reservedSectors, g.fatSectors, g.clusterCount, kestrum::DataStartOf(g),
              static_cast<unsigned long long>(stats.sectorsWritten * 512), stats.commands);
  return 0;
}
