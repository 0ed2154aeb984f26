// SPDX-License-Identifier: MIT
// Byte files with the error model of the original Windows tool: every failure becomes an
// IoError whose code and text follow the run-time error table ("File not found", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ravek::platform {

// A failed file operation. code() is the run-time error code (2 file not found, 3 invalid
// filename, 4 too many open files, 5 access denied, 6 invalid handle, anything else as is).
// The window shows what(); the lab gives the system's own words, SystemText().
class IoError : public std::runtime_error {
 public:
  explicit IoError(int code, int systemError = 0);
  int code() const { return code_; }
  int systemError() const { return systemError_; }  // the errno behind it, 0 when none
  // strerror of systemError() ("No space left on device"), or what() when there is none.
  std::string SystemText() const;

 private:
  int code_;
  int systemError_;
};

// Windows system error code for an errno value of a failed call on `path`.
int OsCodeFromErrno(int err, const std::string& path);
// Run-time error code for a Windows system error code: 32, 145 and 183 become 5,
// 19 to 31 are shifted by 131, the rest pass unchanged.
int RunTimeCode(int osCode);
// "File not found", ..., or "Unknown Run-Time error : 015".
std::string RunTimeErrorText(int code);

// One file opened for reading and writing, held exclusively (a second opener anywhere gets
// "Access denied"), read and written sequentially. Closed by Close() or by the destructor.
// Writes are gathered and sent in whole blocks of kWriteBlock bytes: a failure to write shows at
// the write that fills a block, at Size(), at a Read() or at Close(). Reads are served from a
// read-ahead of kReadBlock bytes: a failure to read shows at the Read() that needs the next
// block. Reads and writes may be mixed: a Read() first sends what is gathered, a Write()
// first gives back what was read ahead, so both always meet at the same position.
class ByteFile {
 public:
  ByteFile() = default;
  ~ByteFile();
  ByteFile(ByteFile&& other) noexcept;
  ByteFile& operator=(ByteFile&& other) noexcept;
  ByteFile(const ByteFile&) = delete;
  ByteFile& operator=(const ByteFile&) = delete;

  // Whether the last part of a path may be a symbolic link: the input may (the user picked it);
  // a file the tool made itself and only reads back, the archive, may not.
  enum class Links { Follow, Refuse };

  // An existing regular file. A file without any write permission bit counts as read-only,
  // also for root; a folder, a FIFO, a device or a socket is refused with "Access denied" at
  // once, before anything could wait for a writer.
  void OpenExisting(const std::string& path, Links links = Links::Follow);
  // A fresh regular file of length 0. An existing plain file (one link, no symbolic link) is
  // held, then cut; anything else at the name (a symbolic link, a file with other links, a
  // FIFO, ...) is removed and a new file made in its place, so nothing is ever written
  // through a link. A folder at the name is "Access denied".
  void Create(const std::string& path);
  // Create's file for a writer that writes it once from its start: an existing plain file is
  // held and written over rather than cut first, and is cut to what was written when it is
  // closed (Close, CloseQuietly), so that the system keeps its blocks instead of freeing and
  // taking them again. What the file holds once closed is what Create would have left.
  void Overwrite(const std::string& path);
  // Up to `count` bytes; fewer only at the end of the file, 0 at the end.
  std::size_t Read(void* buffer, std::size_t count);
  void Write(const void* buffer, std::size_t count);
  // Room for up to `most` bytes right after what is gathered for writing, for a writer that
  // makes its bytes in place instead of handing them over; Wrote(count) then takes the first
  // `count` of them as Write would have taken a copy. Any other call on the file ends the room.
  std::span<unsigned char> WriteRoom(std::size_t most);
  void Wrote(std::size_t count);
  std::int64_t Size();
  void Close();
  // Closes and ignores any failure: for paths that are already failing.
  void CloseQuietly() noexcept;
  bool IsOpen() const { return fd_ >= 0; }

 private:
  static constexpr std::size_t kWriteBlock = 64 * 1024;
  static constexpr std::size_t kReadBlock = 64 * 1024;
  void Make(const std::string& path, bool cut);
  void Adopt(int fd, const std::string& path, bool cut);
  // Overwrite's cut at the position written to; throws only when `quietly` is false.
  void CutHere(bool quietly);
  void Flush();
  // Sends the first `count` gathered bytes; the rest move to the front.
  void Send(std::size_t count);
  // One read() of up to `count` bytes, retried when interrupted; 0 at the end of the file.
  std::size_t ReadOnce(unsigned char* into, std::size_t count);
  void DropReadAhead();
  int fd_ = -1;
  // What is gathered for writing: [0, size) of a buffer of `capacity` bytes, which stays
  // allocated from file to file and is never cleared.
  struct Gathered {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t capacity = 0, size = 0;
  };
  Gathered pending_;
  std::size_t room_ = 0;  // WriteRoom's room, until Wrote
  // Read ahead of the caller: ahead_[aheadPos_, aheadEnd_) is the file from the caller's
  // position on; the descriptor stands at its end.
  std::vector<unsigned char> ahead_;
  std::size_t aheadPos_ = 0, aheadEnd_ = 0;
  bool cutAtClose_ = false;
};

// Removes a file; false when that fails. Callers that ignore failures may ignore the result.
bool DeleteFileAt(const std::string& path) noexcept;

// What stands at a path, the last symbolic link not followed: enough to tell whether a
// program wrote the file between two looks (every rewrite changes the inode or a time).
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modified = 0, changed = 0;  // times in nanoseconds
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampAt(const std::string& path);

// Before another program writes `path`: removes whatever would make it write through a link
// or block (a symbolic link, a file with other names, a FIFO, a device, a socket). A plain
// file and a folder stay. Throws IoError when the removal fails.
void ClearLinksAt(const std::string& path);

// Closes a descriptor so that no process started at the same moment by another thread keeps
// a copy of it: a child holds copies of the parent's descriptors, and with them their locks,
// from its start until its exec. Every descriptor that may carry a lock is closed here.
void CloseDescriptor(int fd) noexcept;

// A descriptor, closed (through CloseDescriptor) when the object goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { CloseDescriptor(fd_); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A fresh folder "<root>/<prefix>XXXXXX" of this process's own, removed with everything in
// it when the object goes. Throws IoError when it cannot be made.
class PrivateFolder {
 public:
  PrivateFolder(const std::string& root, const std::string& prefix);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Holds an existing regular file against every other Go command, in this process or another,
// for as long as the object lives ("Access denied" for the second). Independent of the
// exclusive hold of ByteFile, so the holder's own runs still open the file.
class CommandLock {
 public:
  explicit CommandLock(const std::string& path);
  ~CommandLock();
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace ravek::platform
