// SPDX-License-Identifier: MIT
#include "batch/outputs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>

#include "imaging/input.hpp"
#include "platform/byte_file.hpp"

namespace ravek::batch {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLine = std::size_t{1} << 20;

std::string Errno(int err) { return std::strerror(err); }

std::string Folder(const std::string& path) {
  const fs::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

std::string WriteAll(int fd, const std::string& content) {
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t put = ::write(fd, content.data() + done, content.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Errno(errno);
    if (put == 0) return Errno(ENOSPC);
    done += static_cast<std::size_t>(put);
  }
  return {};
}

// A regular file opened for reading without following a link at its name or waiting for a
// FIFO's writer; -1 with `problem` set otherwise.
int OpenRegular(const std::string& path, int flags, std::string& problem) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    problem = errno == ELOOP ? "is a symbolic link" : Errno(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = S_ISDIR(st.st_mode) ? "is a folder" : "is not a regular file";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string PlaceOf(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  const fs::path place = fs::weakly_canonical(absolute, ec);
  std::string text = (ec ? absolute.lexically_normal() : place).string();
  // "pics/" and "pics" are one place, whether or not it exists yet.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

const std::string* HolderOf(const std::string& place, const Folders& folders) {
  for (fs::path at(place);; at = at.parent_path()) {
    if (const auto it = folders.find(at.string()); it != folders.end()) return &it->second;
    if (at == at.root_path() || !at.has_parent_path()) return nullptr;
  }
}

bool SamePlace(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return a == b;
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return PlaceOf(a) == PlaceOf(b);
}

std::string CheckOutputPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (S_ISDIR(st.st_mode)) return "is a folder";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
  } else if (errno != ENOENT) {
    return Errno(errno);
  }
  const std::string folder = Folder(path);
  struct stat fst {};
  if (::stat(folder.c_str(), &fst) != 0) return Errno(errno);
  if (!S_ISDIR(fst.st_mode)) return Errno(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return Errno(errno);
  return {};
}

std::string WriteReport(const std::string& path, const std::string& content) {
  if (path == "-") {
    const std::string problem = WriteAll(STDOUT_FILENO, content);
    return problem;
  }
  try {
    imaging::WriteFileReplacing(
        path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  } catch (const std::exception& e) {
    const std::string what = e.what();
    const auto colon = what.rfind(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
  }
  return {};
}

RecordsFile::~RecordsFile() {
  if (fd_ >= 0) platform::CloseDescriptor(fd_);
}

std::string RecordsFile::Open(const std::string& path, bool resume) {
  path_ = path;
  fd_ = ::open(path.c_str(),
               O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd_ < 0) return errno == ELOOP ? "is a symbolic link" : Errno(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return "is not a regular file";
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK
               ? "is in use by another run (each run needs a records file of its own)"
               : Errno(errno);
  }
  if (!resume) return ::ftruncate(fd_, 0) == 0 ? std::string() : Errno(errno);
  // A last line cut short (a full disk, a killed run) is dropped, so that the next record
  // starts a line of its own.
  if (st.st_size == 0) return {};
  off_t end = st.st_size;
  char last = 0;
  if (::pread(fd_, &last, 1, end - 1) != 1) return Errno(errno);
  if (last == '\n') return {};
  char block[4096];
  while (end > 0) {
    const off_t from = std::max<off_t>(0, end - static_cast<off_t>(sizeof block));
    const ssize_t got = ::pread(fd_, block, static_cast<std::size_t>(end - from), from);
    if (got <= 0) return Errno(got < 0 ? errno : EIO);
    for (ssize_t i = got; i-- > 0;) {
      if (block[i] == '\n')
        return ::ftruncate(fd_, from + i + 1) == 0 ? std::string() : Errno(errno);
    }
    end = from;
  }
  return ::ftruncate(fd_, 0) == 0 ? std::string() : Errno(errno);
}

std::string RecordsFile::Append(const Record& record) {
  return WriteAll(fd_, JsonText(RecordJson(record)) + "\n");
}

std::string ReadRecordsFile(const std::string& path, std::vector<Record>& records,
                            std::size_t& bad) {
  bad = 0;
  std::string problem;
  const int fd = OpenRegular(path, O_RDONLY, problem);
  if (fd < 0) return problem == Errno(ENOENT) ? std::string() : problem;
  const platform::UniqueFd hold(fd);
  std::string line;
  char block[65536];
  auto take = [&] {
    if (line.empty()) return;
    Record r;
    Json value;
    if (ParseJson(line, value).empty() && RecordFrom(value, r).empty()) {
      records.push_back(std::move(r));
    } else {
      ++bad;
    }
    line.clear();
  };
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Errno(errno);
    if (got == 0) break;
    for (const char* at = block; at < block + got;) {
      const char* end = static_cast<const char*>(std::memchr(at, '\n', block + got - at));
      line.append(at, end ? end : block + got);
      if (line.size() > kMaxLine) return "a line longer than 1 MiB: not a records file";
      if (!end) break;
      take();
      at = end + 1;
    }
  }
  take();
  return {};
}

std::string ReadRegularFile(const std::string& path, std::size_t limit, std::string& text) {
  std::string problem;
  const int fd = OpenRegular(path, O_RDONLY, problem);
  if (fd < 0) return problem;
  const platform::UniqueFd hold(fd);
  text.clear();
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Errno(errno);
    if (got == 0) return {};
    if (text.size() + static_cast<std::size_t>(got) > limit)
      return "larger than " + std::to_string(limit >> 20) + " MiB";
    text.append(block, static_cast<std::size_t>(got));
  }
}

}  // namespace ravek::batch
