// SPDX-License-Identifier: MIT
#include "platform/byte_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/spawn_gate.hpp"

namespace ravek::platform {
namespace {

// Windows system error codes that the tool can meet.
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kTooManyOpenFiles = 4;
constexpr int kAccessDenied = 5;
constexpr int kInvalidHandle = 6;
constexpr int kNotReady = 21;
constexpr int kGenFailure = 31;
constexpr int kSharingViolation = 32;
constexpr int kInvalidParameter = 87;
constexpr int kDiskFull = 112;
constexpr int kFilenameTooLong = 206;
constexpr int kFileTooLarge = 223;
constexpr int kIoDevice = 1117;
constexpr int kCantResolveFilename = 1921;

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void Fail(int err, const std::string& path) {
  throw IoError(RunTimeCode(OsCodeFromErrno(err, path)), err);
}

// A failure the tool finds itself; `err` is the system's nearest reason, for the lab's texts.
[[noreturn]] void FailCode(int osCode, int err) { throw IoError(RunTimeCode(osCode), err); }

}  // namespace

IoError::IoError(int code, int systemError)
    : std::runtime_error(RunTimeErrorText(code)), code_(code), systemError_(systemError) {}

std::string IoError::SystemText() const {
  return systemError_ != 0 ? std::strerror(systemError_) : what();
}

int OsCodeFromErrno(int err, const std::string& path) {
  switch (err) {
    case ENOENT:
      // Windows tells a missing file from a missing folder on its way.
      return IsFolder(ParentOf(path)) ? kFileNotFound : kPathNotFound;
    case ENOTDIR:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return kAccessDenied;
    case EWOULDBLOCK:
      return kSharingViolation;
    case EBADF:
      return kInvalidHandle;
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    case ENAMETOOLONG:
      return kFilenameTooLong;
    case EFBIG:
      return kFileTooLarge;
    case EIO:
      return kIoDevice;
    case ELOOP:
      return kCantResolveFilename;
    case EINVAL:
      return kInvalidParameter;
    case ENXIO:
    case ENODEV:
      return kNotReady;
    default:
      return kGenFailure;
  }
}

int RunTimeCode(int osCode) {
  if (osCode == 32 || osCode == 145 || osCode == 183) return 5;
  if (osCode >= 19 && osCode <= 31) return osCode + 131;
  return osCode;
}

std::string RunTimeErrorText(int code) {
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "Access denied";
    case 6:
      return "Invalid file handle";
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "Unknown Run-Time error : %3.3d", code);
      return text;
    }
  }
}

ByteFile::~ByteFile() { CloseQuietly(); }

ByteFile::ByteFile(ByteFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::exchange(other.pending_, {})),
      room_(std::exchange(other.room_, 0)),
      ahead_(std::move(other.ahead_)),
      aheadPos_(std::exchange(other.aheadPos_, 0)),
      aheadEnd_(std::exchange(other.aheadEnd_, 0)),
      cutAtClose_(std::exchange(other.cutAtClose_, false)) {}

ByteFile& ByteFile::operator=(ByteFile&& other) noexcept {
  if (this != &other) {
    CloseQuietly();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::exchange(other.pending_, {});
    room_ = std::exchange(other.room_, 0);
    ahead_ = std::move(other.ahead_);
    aheadPos_ = std::exchange(other.aheadPos_, 0);
    aheadEnd_ = std::exchange(other.aheadEnd_, 0);
    cutAtClose_ = std::exchange(other.cutAtClose_, false);
  }
  return *this;
}

void ByteFile::OpenExisting(const std::string& path, Links links) {
  if (IsOpen()) FailCode(kTooManyOpenFiles, EBUSY);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused right after.
  const int flags =
      O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) Fail(errno, path);
  Adopt(fd, path, false);
}

void ByteFile::Create(const std::string& path) { Make(path, true); }

void ByteFile::Overwrite(const std::string& path) {
  Make(path, false);
  cutAtClose_ = true;
}

void ByteFile::Make(const std::string& path, bool cut) {
  if (IsOpen()) FailCode(kTooManyOpenFiles, EBUSY);
  // Each pass either finishes or removes what stood at the name; another program that keeps
  // putting entries there makes the creation fail rather than loop.
  for (int pass = 0; pass < 8; ++pass) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) Fail(errno, path);
      const int fd =
          ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd >= 0) return Adopt(fd, path, false);
      if (errno != EEXIST) Fail(errno, path);
      continue;  // made by someone else meanwhile: look again
    }
    if (S_ISDIR(st.st_mode)) FailCode(kAccessDenied, EISDIR);
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      // A plain file of its own: held first, then cut, so a file in use is never cut.
      const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOENT) continue;  // replaced meanwhile
        Fail(errno, path);
      }
      struct stat opened {};
      if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
          opened.st_ino == st.st_ino && opened.st_dev == st.st_dev) {
        return Adopt(fd, path, cut);
      }
      CloseDescriptor(fd);
      continue;  // it changed between the look and the open: look again
    }
    // A symbolic link (dangling or not), a file with other names, a FIFO, a device: the
    // name goes, whatever it points to stays untouched.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail(errno, path);
  }
  FailCode(kAccessDenied, EAGAIN);
}

void ByteFile::Adopt(int fd, const std::string& path, bool cut) {
  ByteFile opened;
  opened.fd_ = fd;
  // The buffers of the file closed before go along, empty: a file reopened again and again
  // takes no fresh memory each time, which the system would have to clear.
  opened.pending_ = std::exchange(pending_, {});
  opened.pending_.size = 0;
  opened.ahead_ = std::move(ahead_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) Fail(errno, path);
  // Only regular files: a folder is what Windows refuses too; a FIFO or a device would
  // block or never end.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    FailCode(kAccessDenied, EACCES);  // read-only, whoever asks
  }
  // No sharing: one holder at a time, in this process or any other.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) Fail(errno, path);
  }
  if (cut && st.st_size != 0 && ::ftruncate(fd, 0) != 0) Fail(errno, path);
  const int fileFlags = ::fcntl(fd, F_GETFL);
  if (fileFlags < 0 || ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0) Fail(errno, path);
  *this = std::move(opened);
}

std::size_t ByteFile::Read(void* buffer, std::size_t count) {
  if (!IsOpen()) FailCode(kInvalidHandle, EBADF);
  Flush();  // what was written comes before what is read
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    if (aheadPos_ == aheadEnd_) {
      // A whole block or more still wanted goes straight into the caller's memory.
      if (count - done >= kReadBlock) {
        const std::size_t got = ReadOnce(out + done, count - done);
        if (got == 0) break;  // end of file is no error
        done += got;
        continue;
      }
      if (ahead_.empty()) ahead_.resize(kReadBlock);
      aheadPos_ = aheadEnd_ = 0;  // nothing stale is served after a failed refill
      aheadEnd_ = ReadOnce(ahead_.data(), kReadBlock);
      if (aheadEnd_ == 0) break;
    }
    const std::size_t part = std::min(count - done, aheadEnd_ - aheadPos_);
    std::memcpy(out + done, ahead_.data() + aheadPos_, part);
    aheadPos_ += part;
    done += part;
  }
  return done;
}

std::size_t ByteFile::ReadOnce(unsigned char* into, std::size_t count) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) Fail(errno, {});
  }
}

void ByteFile::DropReadAhead() {
  const std::size_t unread = aheadEnd_ - aheadPos_;
  aheadPos_ = aheadEnd_ = 0;
  if (unread > 0 && ::lseek(fd_, -static_cast<off_t>(unread), SEEK_CUR) < 0) Fail(errno, {});
}

void ByteFile::Write(const void* buffer, std::size_t count) {
  if (!IsOpen()) FailCode(kInvalidHandle, EBADF);
  DropReadAhead();  // the bytes go where the caller stands, not where the read-ahead ended
  room_ = 0;
  const auto* in = static_cast<const unsigned char*>(buffer);
  if (pending_.capacity < kWriteBlock) {
    pending_.bytes = std::make_unique_for_overwrite<unsigned char[]>(kWriteBlock);
    pending_.capacity = kWriteBlock;
  }
  // Out in whole blocks: a file written from its start gets whole pages of the page cache.
  while (count > 0) {
    const std::size_t part = std::min(count, kWriteBlock - pending_.size);
    std::memcpy(pending_.bytes.get() + pending_.size, in, part);
    pending_.size += part;
    in += part;
    count -= part;
    if (pending_.size == kWriteBlock) Flush();
  }
}

std::span<unsigned char> ByteFile::WriteRoom(std::size_t most) {
  if (!IsOpen()) FailCode(kInvalidHandle, EBADF);
  DropReadAhead();
  // Less than a block is ever left gathered, so one block more than the room always holds it.
  const std::size_t needed = kWriteBlock + most;
  if (pending_.capacity < needed) {
    auto bigger = std::make_unique_for_overwrite<unsigned char[]>(needed);
    if (pending_.size > 0) std::memcpy(bigger.get(), pending_.bytes.get(), pending_.size);
    pending_.bytes = std::move(bigger);
    pending_.capacity = needed;
  }
  room_ = most;
  return {pending_.bytes.get() + pending_.size, most};
}

void ByteFile::Wrote(std::size_t count) {
  if (count > room_) throw std::logic_error("more bytes written than there was room for");
  room_ = 0;
  pending_.size += count;
  if (pending_.size >= kWriteBlock) Send(pending_.size / kWriteBlock * kWriteBlock);
}

void ByteFile::Flush() {
  room_ = 0;
  Send(pending_.size);
}

void ByteFile::Send(std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = ::write(fd_, pending_.bytes.get() + done, count - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      pending_.size = 0;
      Fail(err, {});
    }
    if (put == 0) {
      pending_.size = 0;
      FailCode(kDiskFull, ENOSPC);
    }
    done += static_cast<std::size_t>(put);
  }
  pending_.size -= count;
  if (pending_.size > 0)
    std::memmove(pending_.bytes.get(), pending_.bytes.get() + count, pending_.size);
}

std::int64_t ByteFile::Size() {
  if (!IsOpen()) FailCode(kInvalidHandle, EBADF);
  Flush();  // the size counts what was written
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail(errno, {});
  return static_cast<std::int64_t>(st.st_size);
}

void ByteFile::CutHere(bool quietly) {
  if (!std::exchange(cutAtClose_, false)) return;
  DropReadAhead();
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if ((at < 0 || ::ftruncate(fd_, at) != 0) && !quietly) Fail(errno, {});
}

void ByteFile::Close() {
  if (!IsOpen()) FailCode(kInvalidHandle, EBADF);
  try {
    Flush();
    CutHere(false);
  } catch (...) {
    CloseQuietly();
    throw;
  }
  const int fd = std::exchange(fd_, -1);
  // close() releases the descriptor even when it reports an error (a late write error).
  std::shared_lock gate(SpawnGate());
  if (::close(fd) != 0 && errno != EINTR) Fail(errno, {});
}

void ByteFile::CloseQuietly() noexcept {
  if (!IsOpen()) return;
  try {
    Flush();  // what was written so far reaches the file, as far as it can
  } catch (...) {
  }
  try {
    CutHere(true);
  } catch (...) {
  }
  CloseDescriptor(std::exchange(fd_, -1));
}

bool DeleteFileAt(const std::string& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

PrivateFolder::PrivateFolder(const std::string& root, const std::string& prefix) {
  std::string pattern = (std::filesystem::path(root) / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) Fail(errno, pattern);
  path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

FileStamp StampAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return {true,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          ns(st.st_mtim),
          ns(st.st_ctim)};
}

void ClearLinksAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // nothing there (or nothing to be seen)
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1)) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail(errno, path);
}

std::shared_mutex& SpawnGate() {
  static std::shared_mutex gate;
  return gate;
}

void CloseDescriptor(int fd) noexcept {
  if (fd < 0) return;
  std::shared_lock gate(SpawnGate());
  ::close(fd);
}

CommandLock::CommandLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) Fail(errno, path);
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) Fail(errno, path);
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      FailCode(kAccessDenied, EACCES);
    }
    // A lock of the open file description, not flock, which the runs' own opens take: it
    // conflicts only with the same lock taken through another opening of the file.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
      if (errno == EAGAIN || errno == EACCES) FailCode(kSharingViolation, EWOULDBLOCK);
      if (errno != EINTR) Fail(errno, path);
    }
  } catch (...) {
    CloseDescriptor(fd);
    throw;
  }
  fd_ = fd;
}

CommandLock::~CommandLock() { CloseDescriptor(fd_); }

}  // namespace ravek::platform
