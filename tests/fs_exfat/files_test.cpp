#include <gtest/gtest.h>

#include <cstring>

#include "fs/exfat/exfat.h"
#include "fs/exfat/exfat_format.h"
#include "fs/image_device.h"
#include "tests/fs_exfat/exfat_testbench.h"

namespace kestrum::exfat::test {
namespace {

class ExFatFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    img_ = tmp_.Path() + "/v.img";
    ASSERT_TRUE(MakeExFat(img_, 8 << 20, 4096));
    Remount();
  }
  void Remount() {
    m_.reset();
    m_ = std::make_unique<Mounted>(img_);
    ASSERT_TRUE(m_->ok());
  }
  ExFatFiles& f() { return *m_->files; }
  TempDir tmp_;
  std::string img_;
  std::unique_ptr<Mounted> m_;
};

TEST_F(ExFatFilesTest, DispositionsAndHandles) {
  ASSERT_TRUE(PutFile(f(), u"\\a.txt", Pattern(3 * 4096, 1)));
  const uint32_t freeBefore = m_->volume->FreeClusterCount();
  // TRUNCATE_EXISTING opens the file unchanged; a second open of an open path fails.
  auto h = f().CreateFile(u"\\a.txt", kTruncateExisting);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, 3u * 4096);
  EXPECT_FALSE(f().CreateFile(u"\\A.TXT", kOpenExisting));
  EXPECT_FALSE(f().DeleteFile(u"\\a.txt"));
  ASSERT_TRUE(f().CloseHandle(std::move(h)));
  EXPECT_FALSE(f().CreateFile(u"\\a.txt", kCreateNew));
  EXPECT_FALSE(f().CreateFile(u"\\missing", kOpenExisting));
  // CREATE_ALWAYS frees the old clusters and leaves an empty file.
  h = f().CreateFile(u"\\a.txt", kCreateAlways);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, 0u);
  EXPECT_EQ(h->firstCluster, 0u);
  uint32_t w = 1;
  EXPECT_FALSE(f().WriteFile(h.get(), "x", 0, &w));  // 0 bytes: nothing, and 0
  ASSERT_TRUE(f().CloseHandle(std::move(h)));
  EXPECT_EQ(m_->volume->FreeClusterCount(), freeBefore + 3);
}

TEST_F(ExFatFilesTest, WritesInsideAndPastTheEnd) {
  auto data = Pattern(10000, 2);
  ASSERT_TRUE(PutFile(f(), u"\\b.bin", data));
  auto h = f().CreateFile(u"\\b.bin", kOpenExisting);
  ASSERT_TRUE(h);
  uint32_t w = 0;
  ASSERT_TRUE(f().WriteFile(h.get(), "0123456789", 10, &w));  // inside: the rest stays
  ASSERT_EQ(f().SetFilePointer(h.get(), 20000), 20000);
  ASSERT_TRUE(f().WriteFile(h.get(), "end", 3, &w));  // past the end: the gap reads as zeros
  ASSERT_TRUE(f().CloseHandle(std::move(h)));
  std::memcpy(data.data(), "0123456789", 10);
  data.resize(20000, 0);
  data.insert(data.end(), {'e', 'n', 'd'});
  Remount();
  std::vector<uint8_t> back;
  ASSERT_TRUE(GetFile(f(), u"\\b.bin", &back));
  EXPECT_EQ(back, data);
}

TEST_F(ExFatFilesTest, DirectoriesAndMoves) {
  ASSERT_TRUE(f().CreateDirectory(u"\\d"));
  EXPECT_FALSE(f().CreateDirectory(u"\\D"));
  FindData fd;
  auto find = f().FindFirstFile(u"\\d\\*.*", &fd);
  ASSERT_TRUE(find);
  EXPECT_EQ(fd.name, u".");  // an empty directory answers with "."
  EXPECT_EQ(fd.attributes, kAttrDirectory);
  EXPECT_FALSE(f().FindNextFile(find.get(), &fd));
  ASSERT_TRUE(PutFile(f(), u"\\a.txt", Pattern(5000, 3)));
  ASSERT_TRUE(f().MoveFile(u"\\a.txt", u"\\d"));  // into the directory, same name
  EXPECT_EQ(f().GetFileAttributes(u"\\a.txt"), -1);
  std::vector<uint8_t> back;
  ASSERT_TRUE(GetFile(f(), u"\\d\\a.txt", &back));
  EXPECT_EQ(back, Pattern(5000, 3));
  ASSERT_TRUE(f().MoveFile(u"\\d\\a.txt", u"\\d\\b.txt"));
  ASSERT_TRUE(PutFile(f(), u"\\c.txt", Pattern(10, 4)));
  EXPECT_FALSE(f().MoveFile(u"\\c.txt", u"\\d\\b.txt"));  // an existing file is not replaced
  ASSERT_TRUE(f().CreateDirectory(u"\\d\\sub"));
  EXPECT_FALSE(f().MoveFile(u"\\d", u"\\d\\sub"));  // not into itself
  EXPECT_FALSE(f().MoveFile(u"\\d", u"\\d"));         // nor onto itself
  EXPECT_FALSE(f().MoveFile(u"\\d", u"\\ d \\x"));    // the same folder by its name with blanks
  {
    // An open file stays, whichever spelling of its name a delete uses.
    auto open = f().CreateFile(u"\\c.txt", kOpenExisting);
    ASSERT_TRUE(open);
    EXPECT_FALSE(f().DeleteFile(u"\\ c.txt "));
    f().CloseHandle(std::move(open));
  }
  EXPECT_FALSE(f().RemoveDirectory(u"\\d"));         // not empty
  EXPECT_FALSE(f().DeleteFile(u"\\d"));              // a directory is not a file
  EXPECT_TRUE(f().RemoveDirectory(u"\\d\\sub"));
  EXPECT_TRUE(f().DeleteFile(u"\\d\\b.txt"));
  EXPECT_TRUE(f().RemoveDirectory(u"\\d"));
  EXPECT_FALSE(f().CreateFile(u"\\bad:name", kCreateNew));
}

TEST_F(ExFatFilesTest, SetsCrossClusterBoundariesAtSmallClusters) {
  // 512-byte clusters hold 16 entries; 255-character names make 19-entry sets over three.
  ASSERT_TRUE(MakeExFat(img_, 8 << 20, 512));
  Remount();
  std::vector<std::u16string> names;
  for (int i = 0; i < 12; ++i) names.push_back(std::u16string(size_t(200 + i * 5), char16_t(u'a' + i)));
  for (size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(PutFile(f(), u"\\" + names[i], Pattern(i * 300, uint32_t(i))));
  ASSERT_TRUE(f().DeleteFile(u"\\" + names[3]));
  Remount();
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<uint8_t> back;
    if (i == 3) {
      EXPECT_EQ(f().GetFileAttributes(u"\\" + names[i]), -1);
      continue;
    }
    ASSERT_TRUE(GetFile(f(), u"\\" + names[i], &back)) << i;
    EXPECT_EQ(back, Pattern(i * 300, uint32_t(i)));
  }
}

TEST_F(ExFatFilesTest, PulledDriveNeverCrossLinks) {
  // Writes fail from the nth on, for every n through one operation sequence: whatever reached
  // the volume, no cluster belongs to two files and none is owned while free.
  for (int n = 0; n < 40; n += 3) {
    ASSERT_TRUE(MakeExFat(img_, 8 << 20, 4096));
    {
      Mounted m(img_);
      ASSERT_TRUE(m.ok());
      ASSERT_TRUE(PutFile(*m.files, u"\\keep.bin", Pattern(20000, 1)));
      m.io->failWriteAfter = n;
      PutFile(*m.files, u"\\keep.bin", Pattern(30000, 2));
      m.files->CreateDirectory(u"\\dir");
      PutFile(*m.files, u"\\dir\\x.bin", Pattern(9000, 3));
      m.files->DeleteFile(u"\\keep.bin");
    }
    ImageIo io(img_);
    Accounting a = CountClusters(io);
    EXPECT_EQ(a.ownedTwice, 0u) << n;
    EXPECT_EQ(a.ownedButFree, 0u) << n;
  }
}

// Two folders of one-cluster files (three entries each, so that files share sectors), and a batch that deletes across both, with a failed
// deletion, a label and a file written in the middle of it.
std::u16string BatchName(char folder, int i) {
  return std::u16string(u"\\") + char16_t(folder) + u"\\photo " + HostToVolumeName(std::to_string(i)) + u".jpg";
}

void MakeBatchFolders(ExFatFiles& files) {
  for (char folder : {'a', 'b'}) {
    ASSERT_TRUE(files.CreateDirectory(std::u16string(u"\\") + char16_t(folder)));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(PutFile(files, BatchName(folder, i), Pattern(900, uint32_t(i))));
  }
}

// Returns whether every call succeeded.
bool RunBatch(ExFatFiles& files) {
  bool ok = true;
  files.BeginDeleteBatch();
  for (int i = 0; i < 20; ++i) ok = files.DeleteFile(BatchName('a', i)) && ok;
  // A failed deletion and a change of the root come between deletions of one folder.
  ok = !files.DeleteFile(u"\\a\\not there.jpg") && ok;
  for (int i = 20; i < 25; ++i) ok = files.DeleteFile(BatchName('a', i)) && ok;
  ok = files.SetVolumeLabel(u"BATCH") && ok;
  for (int i = 25; i < 30; ++i) ok = files.DeleteFile(BatchName('a', i)) && ok;
  for (int i = 0; i < 30; ++i) ok = files.DeleteFile(BatchName('b', i)) && ok;
  ok = PutFile(files, u"\\b\\new.bin", Pattern(9000, 99)) && ok;
  for (int i = 30; i < 60; ++i) ok = files.DeleteFile(BatchName('b', i)) && ok;
  for (int i = 30; i < 60; ++i) ok = files.DeleteFile(BatchName('a', i)) && ok;
  return files.EndDeleteBatch() && ok;
}

size_t Listed(ExFatFiles& files, const std::u16string& folder) {
  FindData fd;
  auto find = files.FindFirstFile(folder + u"\\*", &fd);
  if (!find) return 0;
  size_t n = 0;
  do n += fd.name != u"." && fd.name != u"..";
  while (files.FindNextFile(find.get(), &fd));
  return n;
}

TEST_F(ExFatFilesTest, ABatchOfDeletionsGoesOutAFewWritesAFolderAndGivesBackEveryCluster) {
  MakeBatchFolders(f());
  Remount();
  const Accounting full = CountClusters(*m_->io);
  const uint64_t before = m_->io->writes;
  ASSERT_TRUE(RunBatch(f()));
  // Deleted one by one, each file costs its entries' sector and a bitmap sector: some 370 writes.
  EXPECT_LE(m_->io->writes - before, 40u);
  Remount();
  EXPECT_EQ(Listed(f(), u"\\a"), 0u);
  EXPECT_EQ(Listed(f(), u"\\b"), 1u);
  std::vector<uint8_t> back;
  ASSERT_TRUE(GetFile(f(), u"\\b\\new.bin", &back));
  EXPECT_EQ(back, Pattern(9000, 99));
  const Accounting after = CountClusters(*m_->io);
  EXPECT_EQ(after.usedInBitmap, after.owned) << "no cluster is left behind";
  EXPECT_EQ(full.usedInBitmap - after.usedInBitmap, 120u - 3u) << "the files' clusters, less new.bin's";
}

// Deletions whose paths go from one folder to the other and back are held in both folders: they
// cost the writes the same paths taken folder by folder cost, and leave the same volume.
TEST_F(ExFatFilesTest, DeletionsGoingBackAndForthBetweenTwoFoldersCostWhatFolderByFolderCosts) {
  MakeBatchFolders(f());
  m_.reset();
  const std::string pristine = tmp_.Path() + "/pristine.img";
  ASSERT_EQ(RunCommand("cp --sparse=always '" + img_ + "' '" + pristine + "'"), 0);
  auto run = [&](bool alternate, uint64_t* writes) {
    EXPECT_EQ(RunCommand("cp --sparse=always '" + pristine + "' '" + img_ + "'"), 0);
    Mounted m(img_);
    EXPECT_TRUE(m.ok());
    const uint64_t before = m.io->writes;
    m.files->BeginDeleteBatch();
    for (int i = 0; i < 120; ++i)
      EXPECT_TRUE(m.files->DeleteFile(alternate ? BatchName(i % 2 ? 'b' : 'a', i / 2) : BatchName(i < 60 ? 'a' : 'b', i % 60)));
    EXPECT_TRUE(m.files->EndDeleteBatch());
    *writes = m.io->writes - before;
    return ReadHostFile(img_);
  };
  uint64_t sortedWrites = 0, alternatingWrites = 0;
  const std::string sorted = run(false, &sortedWrites);
  const std::string alternating = run(true, &alternatingWrites);
  EXPECT_EQ(alternatingWrites, sortedWrites);
  EXPECT_TRUE(alternating == sorted);
  ImageIo io(img_);
  const Accounting a = CountClusters(io);
  EXPECT_EQ(a.usedInBitmap, a.owned) << "no cluster is left behind";
}

TEST_F(ExFatFilesTest, ADrivePulledAtAnyWriteOfABatchNeverFreesAClusterInUse) {
  MakeBatchFolders(f());
  m_.reset();
  const std::string pristine = tmp_.Path() + "/pristine.img";
  ASSERT_EQ(RunCommand("cp --sparse=always '" + img_ + "' '" + pristine + "'"), 0);
  uint64_t writes = 0;
  {
    Mounted m(img_);
    ASSERT_TRUE(m.ok());
    const uint64_t before = m.io->writes;
    ASSERT_TRUE(RunBatch(*m.files));
    writes = m.io->writes - before;
  }
  ASSERT_GT(writes, 3u);
  for (uint64_t n = 0; n < writes; ++n) {
    ASSERT_EQ(RunCommand("cp --sparse=always '" + pristine + "' '" + img_ + "'"), 0);
    {
      Mounted m(img_);
      ASSERT_TRUE(m.ok());
      m.io->failWriteAfter = int(n);
      // Done only when every deletion and the rest reached the volume: then the pull took only the
      // release of the clusters, which is noted.
      if (RunBatch(*m.files)) {
        EXPECT_TRUE(m.files->TakeSpaceNotReleased()) << "pulled after " << n << " writes, yet done";
        Mounted done(img_);
        ASSERT_TRUE(done.ok());
        std::vector<uint8_t> data;
        EXPECT_FALSE(GetFile(*done.files, BatchName('a', 0), &data)) << "pulled after " << n << " writes, yet done";
        EXPECT_TRUE(GetFile(*done.files, u"\\b\\new.bin", &data)) << "pulled after " << n << " writes, yet done";
      }
    }
    ImageIo io(img_);
    const Accounting a = CountClusters(io);
    EXPECT_EQ(a.ownedTwice, 0u) << "pulled after " << n << " writes";
    EXPECT_EQ(a.ownedButFree, 0u) << "pulled after " << n << " writes";
    // What a listed file holds is what was written to it.
    Mounted again(img_);
    ASSERT_TRUE(again.ok());
    for (char folder : {'a', 'b'})
      for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> data;
        if (GetFile(*again.files, BatchName(folder, i), &data)) {
          EXPECT_EQ(data, Pattern(900, uint32_t(i))) << "pulled after " << n << " writes";
        }
      }
  }
}

// As on FAT, the position stays within [0, size] whatever the method, and an unknown method
// leaves it where it is.
TEST(ExFatHolder, SetFilePointerStaysWithinTheFile) {
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  ASSERT_TRUE(MakeExFat(img, 16 << 20, 4096));
  auto dev = ImageSectorDevice::OpenFile(img, true);
  ASSERT_TRUE(dev);
  int32_t status = 0;
  auto v = CFileSystem::OpenVolume(dev->Context(), ImageSectorDevice::Read, ImageSectorDevice::Write,
                                   dev->SectorCount(), &status);
  ASSERT_TRUE(v) << status;
  FsFileHandle* file = v->CreateFile(u"\\p.bin", 0, 0, nullptr, kestrum::kCreateAlways, 0, nullptr);
  ASSERT_NE(file, InvalidFileHandle());
  const std::vector<uint8_t> data = Pattern(1000, 3);
  uint32_t w = 0;
  ASSERT_EQ(v->WriteFile(file, data.data(), 1000, &w, nullptr, 1), 1);
  struct Case {
    int32_t low;
    bool withHigh;
    int32_t high;
    uint32_t method;
    uint32_t expect;
  } cases[] = {{40, false, 0, kFileBegin, 40},     {-100, false, 0, kFileCurrent, 0}, {-10, false, 0, kFileEnd, 990},
               {5000, false, 0, kFileBegin, 1000}, {0, true, 1, kFileBegin, 1000},    {-5, false, 0, kFileBegin, 0},
               {7, false, 0, kFileCurrent, 7},     {100, false, 0, 9, 7},             {20, false, 0, kFileEnd, 1000}};
  for (const auto& c : cases) {
    int32_t high = c.high;
    EXPECT_EQ(v->SetFilePointer(file, c.low, c.withHigh ? &high : nullptr, c.method), c.expect) << c.low;
    if (c.withHigh) {
      EXPECT_EQ(high, 0);
    }
  }
  // A read from the clamped end returns nothing; a write there appends.
  v->SetFilePointer(file, 5000, nullptr, kFileBegin);
  ASSERT_EQ(v->WriteFile(file, data.data(), 10, &w, nullptr, 1), 1);
  EXPECT_EQ(v->SetFilePointer(file, 0, nullptr, kFileEnd), 1010u);
  v->CloseHandle(file);
}

// The same volume through the common interface: the factory, the holder and the guarded calls.
// A batch the caller never ends, or one a flush or a raw write comes into, still reaches the
// volume: when the volume object goes, at the flush, or before the raw write.
TEST(ExFatHolder, HeldDeletionsReachTheVolumeWhateverEndsTheBatch) {
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  const char* const ends[] = {"the volume goes", "a flush", "a raw write"};
  for (const char* end : ends) {
    ASSERT_TRUE(MakeExFat(img, 8 << 20, 4096));
    {
      Mounted m(img);
      ASSERT_TRUE(m.ok());
      ASSERT_TRUE(PutFile(*m.files, u"\\gone.bin", Pattern(5000, 1)));
      ASSERT_TRUE(PutFile(*m.files, u"\\kept.bin", Pattern(5000, 2)));
    }
    auto dev = ImageSectorDevice::OpenFile(img, true);
    ASSERT_TRUE(dev);
    int32_t status = 0;
    auto v = CFileSystem::OpenVolume(dev->Context(), ImageSectorDevice::Read, ImageSectorDevice::Write,
                                     dev->SectorCount(), &status);
    ASSERT_TRUE(v) << end;
    v->BeginDeleteBatch();
    ASSERT_EQ(v->DeleteFile(u"\\gone.bin"), 1) << end;
    if (std::string(end) == "a flush") {
      EXPECT_EQ(v->Flush(), 1) << end;
    } else if (std::string(end) == "a raw write") {
      // The last sector of the volume, which no structure of this one uses.
      uint8_t sector[512] = {0x5A};
      EXPECT_EQ(v->WriteSectors(uint32_t(dev->SectorCount() - 1), 1, sector, 512), 1) << end;
    }
    // Read from the image as it stands: by a flush or a raw write, the deletion is on it.
    if (std::string(end) == "the volume goes") {
      v.reset();
      dev.reset();
    }
    Mounted after(img);
    ASSERT_TRUE(after.ok()) << end;
    std::vector<uint8_t> data;
    EXPECT_FALSE(GetFile(*after.files, u"\\gone.bin", &data)) << end;
    ASSERT_TRUE(GetFile(*after.files, u"\\kept.bin", &data)) << end;
    EXPECT_EQ(data, Pattern(5000, 2)) << end;
    const Accounting a = CountClusters(*after.io);
    EXPECT_EQ(a.usedInBitmap, a.owned) << end << ": the deleted file's clusters came back";
  }
}

TEST(ExFatHolder, GuardedCallsOnAnImage) {
  TempDir tmp;
  const std::string img = tmp.Path() + "/v.img";
  ASSERT_TRUE(MakeExFat(img, 16 << 20, 4096, "-L VOL1"));
  auto dev = ImageSectorDevice::OpenFile(img, true);
  ASSERT_TRUE(dev);
  auto holder = CVolumeHolder::Open(dev->Context(), ImageSectorDevice::Read, ImageSectorDevice::Write,
                                    dev->SectorCount());
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->Volume()->TypeCode(), kFsTypeExFat);
  char16_t label[260] = {}, fsName[260] = {};
  ASSERT_EQ(CVolumeHolder::GetVolumeInformation(holder.get(), label, fsName), 1);
  EXPECT_EQ(std::u16string(label), u"VOL1");
  EXPECT_EQ(std::u16string(fsName), u"EXFAT   ");
  uint32_t spc = 0, bps = 0, freeC = 0, total = 0;
  ASSERT_EQ(CVolumeHolder::GetDiskFreeSpace(holder.get(), &spc, &bps, &freeC, &total), 1);
  EXPECT_EQ(spc * bps, 4096u);
  FsFileHandle* h = CVolumeHolder::CreateFile(holder.get(), u"\\1.h2w", 0, 0, kestrum::kCreateAlways, 0);
  ASSERT_NE(h, InvalidFileHandle());
  std::vector<uint8_t> mib = Pattern(kGuardedWriteBytes, 7);
  uint32_t w = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CVolumeHolder::WriteFile(h, mib.data(), kGuardedWriteBytes, &w), 1);
  CVolumeHolder::CloseHandle(h);
  uint32_t freeAfter = 0;
  CVolumeHolder::GetDiskFreeSpace(holder.get(), nullptr, nullptr, &freeAfter, nullptr);
  EXPECT_EQ(freeC - freeAfter, 3u * 256);
  h = CVolumeHolder::CreateFile(holder.get(), u"\\1.h2w", 0, 0, kestrum::kOpenExisting, 0);
  ASSERT_NE(h, InvalidFileHandle());
  int32_t high = 0;
  ASSERT_EQ(CVolumeHolder::SetFilePointer(h, int32_t(kGuardedWriteBytes + 512), &high), kGuardedWriteBytes + 512);
  std::vector<uint8_t> sector(512);
  uint32_t got = 0;
  ASSERT_EQ(CVolumeHolder::ReadFile(h, sector.data(), 512, &got), 1);
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(0, std::memcmp(sector.data(), mib.data() + 512, 512));
  // The tail field names the device sector that read came from.
  const uint32_t lba = CVolumeHolder::GetTailField(holder.get());
  std::vector<uint8_t> raw(512);
  ASSERT_TRUE(ImageSectorDevice::Read(dev->Context(), lba, 1, raw.data(), 512));
  EXPECT_EQ(raw, sector);
  CVolumeHolder::CloseHandle(h);
  ASSERT_EQ(CVolumeHolder::SetVolumeLabel(holder.get(), u"NEWLABEL"), 1);
  CVolumeHolder::Close(std::move(holder));
  holder = CVolumeHolder::Open(dev->Context(), ImageSectorDevice::Read, ImageSectorDevice::Write, dev->SectorCount());
  ASSERT_TRUE(holder);
  ASSERT_EQ(CVolumeHolder::GetVolumeInformation(holder.get(), label, fsName), 1);
  EXPECT_EQ(std::u16string(label), u"NEWLABEL");
  CVolumeHolder::Close(std::move(holder));
}

}  // namespace
}  // namespace kestrum::exfat::test
