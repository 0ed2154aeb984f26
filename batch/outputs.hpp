// SPDX-License-Identifier: MIT
// The files a lab run writes where the user says: reports, the records file and the residual
// pictures' folder. Everything is checked before anything is created or cut; reports are
// written whole at the end, through a temporary file renamed into place.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "batch/record.hpp"

namespace ravek::batch {

// The same place in the file system, whether or not anything is there yet: the same device
// and inode, or the same absolute path once ".", ".." and the symbolic links of the part
// that exists are resolved.
bool SamePlace(const std::string& a, const std::string& b);
// The absolute, normalised form that SamePlace compares, without a trailing slash.
std::string PlaceOf(const std::string& path);
// Folders by place (PlaceOf), each with the name the user gave it.
using Folders = std::map<std::string, std::string>;
// The name of the folder of `folders` that is `place` or holds it at any depth; nullptr for
// none.
const std::string* HolderOf(const std::string& place, const Folders& folders);

// Why `path` cannot take a report ("" when it can): what is there must be nothing or a
// regular file that is not a symbolic link (a FIFO would block, a device never end, a link
// lead elsewhere), and its folder must exist and be writable. Never blocks, never writes.
std::string CheckOutputPath(const std::string& path);

// A report: standard output for "-", else written whole through a temporary file in the same
// folder, renamed over the name: a failure (a full disk) leaves what was there as it was.
// "" or the system's reason.
std::string WriteReport(const std::string& path, const std::string& content);

// The records file of a run: one record a line, appended as each is measured, held against a
// second run (which is refused) for as long as the object lives.
class RecordsFile {
 public:
  RecordsFile() = default;
  ~RecordsFile();
  RecordsFile(const RecordsFile&) = delete;
  RecordsFile& operator=(const RecordsFile&) = delete;

  // Opens (creating it when absent) and locks it; a new run cuts it, a resumed one keeps it
  // and drops a last line cut short by an interruption. "" or what is wrong.
  std::string Open(const std::string& path, bool resume);
  // One record as one line; "" or the system's reason.
  std::string Append(const Record& record);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The records of a records file, read line by line from a regular file. A line that is not a
// sound record (cut, damaged, of wrong types or ranges) is left out and counted in `bad`;
// an absent file gives none. "" or why the file cannot be read (not a regular file, a line
// over 1 MiB).
std::string ReadRecordsFile(const std::string& path, std::vector<Record>& records,
                            std::size_t& bad);

// A whole file from a regular file of at most `limit` bytes; "" or why not.
std::string ReadRegularFile(const std::string& path, std::size_t limit, std::string& text);

}  // namespace ravek::batch
