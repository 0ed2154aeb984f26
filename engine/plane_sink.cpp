// SPDX-License-Identifier: MIT
#include "engine/plane_sink.hpp"

#include <algorithm>

namespace ravek {

// Receives a conversion's header and planes and sends them to files, to memory or to two sinks at
// once. A run calls BeginHeader, WriteHeader as often as needed, BeginPlanes, then WritePlane and
// EndRow row by row, and ends in Finish or Abandon. Planes are numbered from 1, which also gives
// the file names: "a.bmp" yields "a.bmp1" and "a.bmp.header".
std::string PlaneFileName(const std::string& input, int plane) {
  return input + std::to_string(plane);
}

std::string HeaderFileName(const std::string& input) { return input + ".header"; }

void SideFiles::Remember(const std::string& name) {
  // A name is listed once, however often the file is written again.
  if (std::find(made_.begin(), made_.end(), name) == made_.end()) made_.push_back(name);
}

void SideFiles::BeginHeader(const std::string& input) {
  planes_ = 0;
  s_.HdrFile.Overwrite(HeaderFileName(input));
  Remember(HeaderFileName(input));
}

void SideFiles::WriteHeader(const std::uint8_t* bytes, std::size_t count) {
  s_.HdrFile.Write(bytes, count);
}

void SideFiles::BeginPlanes(const std::string& input, int count) {
  for (int c = 1; c <= count; ++c) {
    s_.PlaneFile(c).Overwrite(PlaneFileName(input, c));
    Remember(PlaneFileName(input, c));
    // Raised only after the file is opened, so Finish closes just the planes begun.
    planes_ = c;
  }
}

void SideFiles::WritePlane(int plane, const std::uint8_t* bytes, std::size_t count) {
  s_.PlaneFile(plane).Write(bytes, count);
}

std::uint8_t* SideFiles::PlaneRoom(int plane) {
  // Room handed out here is filled by the caller and then counted by WrotePlane.
  return s_.PlaneFile(plane).WriteRoom(kAreaBytes).data();
}

void SideFiles::WrotePlane(int plane, std::size_t count) { s_.PlaneFile(plane).Wrote(count); }

void SideFiles::Finish() {
  for (int c = 1; c <= planes_; ++c) s_.PlaneFile(c).Close();
  s_.HdrFile.Close();
}

void SideFiles::Abandon() noexcept {
  // Covers all three planes whatever planes_ says, as a failure may come while one is being
  // opened.
  for (int c = 1; c <= 3; ++c) s_.PlaneFile(c).CloseQuietly();
  s_.HdrFile.CloseQuietly();
}

void PlanesInMemory::BeginHeader(const std::string&) {
  header.clear();
  count = 0;
  for (auto& plane : planes) plane.clear();
}

void PlanesInMemory::WriteHeader(const std::uint8_t* bytes, std::size_t n) {
  header.insert(header.end(), bytes, bytes + n);
}

void PlanesInMemory::BeginPlanes(const std::string&, int planeCount) {
  count = planeCount;
  rowBytes = {};
}

void PlanesInMemory::EndRow() {
  // Takes the plane sizes after the first row that wrote something, and later rows leave them
  // alone. After 15 residuals and 1 padding byte in plane 1, rowBytes[0] stays 16.
  if (rowBytes == std::array<std::size_t, 3>{}) {
    for (std::size_t c = 0; c < planes.size(); ++c) rowBytes[c] = planes[c].size();
  }
}

void PlanesInMemory::WritePlane(int plane, const std::uint8_t* bytes, std::size_t n) {
  auto& into = planes[static_cast<std::size_t>(plane - 1)];
  into.insert(into.end(), bytes, bytes + n);
}

void BothSinks::BeginHeader(const std::string& input) {
  a_.BeginHeader(input);
  b_.BeginHeader(input);
}

void BothSinks::WriteHeader(const std::uint8_t* bytes, std::size_t count) {
  a_.WriteHeader(bytes, count);
  b_.WriteHeader(bytes, count);
}

void BothSinks::EndRow() {
  a_.EndRow();
  b_.EndRow();
}

void BothSinks::BeginPlanes(const std::string& input, int count) {
  a_.BeginPlanes(input, count);
  b_.BeginPlanes(input, count);
}

void BothSinks::WritePlane(int plane, const std::uint8_t* bytes, std::size_t count) {
  a_.WritePlane(plane, bytes, count);
  b_.WritePlane(plane, bytes, count);
}

void BothSinks::Finish() {
  // If a_ throws, b_ is not finished; Abandon is what reaches both.
  a_.Finish();
  b_.Finish();
}

void BothSinks::Abandon() noexcept {
  a_.Abandon();
  b_.Abandon();
}

}  // namespace ravek
