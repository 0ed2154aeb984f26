// Byte files with the error model of the original Windows tool: every failure becomes an
// IoError whose code and text follow the run-time error table ("File not found", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravek::platform {

// A failed file operation. code() is the run-time error code (2 file not found, 3 invalid
// filename, 4 too many open files, 5 access denied, 6 invalid handle, anything else as is).
class IoError : public std::runtime_error {
 public:
  explicit IoError(int code);
  int code() const { return code_; }

 private:
  int code_;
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
// Writes are gathered into blocks of up to kWriteBlock bytes: a failure to write shows at the
// write that fills a block, at Size() or at Close().
class ByteFile {
 public:
  ByteFile() = default;
  ~ByteFile();
  ByteFile(ByteFile&& other) noexcept;
  ByteFile& operator=(ByteFile&& other) noexcept;
  ByteFile(const ByteFile&) = delete;
  ByteFile& operator=(const ByteFile&) = delete;

  // An existing file. A file without any write permission bit counts as read-only, also for root.
  void OpenExisting(const std::string& path);
  // A new file, or the existing one cut to length 0 once it is held.
  void Create(const std::string& path);
  // Up to `count` bytes; fewer only at the end of the file, 0 at the end.
  std::size_t Read(void* buffer, std::size_t count);
  void Write(const void* buffer, std::size_t count);
  std::int64_t Size();
  void Close();
  // Closes and ignores any failure: for paths that are already failing.
  void CloseQuietly() noexcept;
  bool IsOpen() const { return fd_ >= 0; }

 private:
  static constexpr std::size_t kWriteBlock = 64 * 1024;
  void Open(const std::string& path, bool create);
  void Flush();
  int fd_ = -1;
  std::vector<unsigned char> pending_;
};

// Removes a file; false when that fails. Callers that ignore failures may ignore the result.
bool DeleteFileAt(const std::string& path) noexcept;

}  // namespace ravek::platform
