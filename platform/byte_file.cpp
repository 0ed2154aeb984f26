#include "platform/byte_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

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
  throw IoError(RunTimeCode(OsCodeFromErrno(err, path)));
}

[[noreturn]] void FailCode(int osCode) { throw IoError(RunTimeCode(osCode)); }

}  // namespace

IoError::IoError(int code) : std::runtime_error(RunTimeErrorText(code)), code_(code) {}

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
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

ByteFile& ByteFile::operator=(ByteFile&& other) noexcept {
  if (this != &other) {
    CloseQuietly();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

void ByteFile::OpenExisting(const std::string& path) { Open(path, false); }

void ByteFile::Create(const std::string& path) { Open(path, true); }

void ByteFile::Open(const std::string& path, bool create) {
  if (IsOpen()) FailCode(kTooManyOpenFiles);
  // Never O_TRUNC here: a file held by someone else must not be cut.
  const int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) Fail(errno, path);
  ByteFile opened;
  opened.fd_ = fd;

  struct stat st {};
  if (::fstat(fd, &st) != 0) Fail(errno, path);
  if (S_ISDIR(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    FailCode(kAccessDenied);  // read-only, whoever asks
  }
  // No sharing: one holder at a time, in this process or any other.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) Fail(errno, path);
  }
  if (create && S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    Fail(errno, path);
  }
  *this = std::move(opened);
}

std::size_t ByteFile::Read(void* buffer, std::size_t count) {
  if (!IsOpen()) FailCode(kInvalidHandle);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd_, out + done, count - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(errno, {});
    }
    if (got == 0) break;  // end of file is no error
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void ByteFile::Write(const void* buffer, std::size_t count) {
  if (!IsOpen()) FailCode(kInvalidHandle);
  const auto* in = static_cast<const unsigned char*>(buffer);
  pending_.insert(pending_.end(), in, in + count);
  if (pending_.size() >= kWriteBlock) Flush();
}

void ByteFile::Flush() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t put = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      pending_.clear();
      Fail(err, {});
    }
    if (put == 0) {
      pending_.clear();
      FailCode(kDiskFull);
    }
    done += static_cast<std::size_t>(put);
  }
  pending_.clear();
}

std::int64_t ByteFile::Size() {
  if (!IsOpen()) FailCode(kInvalidHandle);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail(errno, {});
  return static_cast<std::int64_t>(st.st_size);
}

void ByteFile::Close() {
  if (!IsOpen()) FailCode(kInvalidHandle);
  try {
    Flush();
  } catch (...) {
    CloseQuietly();
    throw;
  }
  const int fd = std::exchange(fd_, -1);
  // close() releases the descriptor even when it reports an error (a late write error).
  if (::close(fd) != 0 && errno != EINTR) Fail(errno, {});
}

void ByteFile::CloseQuietly() noexcept {
  if (!IsOpen()) return;
  try {
    Flush();  // what was written so far reaches the file, as far as it can
  } catch (...) {
  }
  ::close(std::exchange(fd_, -1));
}

bool DeleteFileAt(const std::string& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace ravek::platform
