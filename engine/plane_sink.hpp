// SPDX-License-Identifier: MIT
// Where a conversion run's output goes: the header (the bitmap's first 54 bytes and the
// predictor number) and the residual planes, in the order the run makes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/working_state.hpp"

namespace ravek {

// The side files of a run: "<input>1" to "<input>3" and "<input>.header".
std::string PlaneFileName(const std::string& input, int plane);
std::string HeaderFileName(const std::string& input);

class PlaneSink {
 public:
  virtual ~PlaneSink() = default;
  // The header's place, made before the header is read: an image of no supported type still
  // leaves what was read of its header. `input` is the input's path as the run names it.
  virtual void BeginHeader(const std::string& input) = 0;
  virtual void WriteHeader(const std::uint8_t* bytes, std::size_t count) = 0;
  // Planes 1 to `count` (PlaneCount: the image's channels, or at least the choice plane),
  // empty, once the image's type is known.
  virtual void BeginPlanes(const std::string& input, int count) = 0;
  virtual void WritePlane(int plane, const std::uint8_t* bytes, std::size_t count) = 0;
  // Where a row's bytes for `plane` may be made in place, kAreaBytes of room, when the sink
  // gathers them in a buffer of its own: WrotePlane(plane, count) then takes the first `count`
  // as WritePlane would have taken a copy. Null where the sink takes them only by WritePlane.
  virtual std::uint8_t* PlaneRoom(int) { return nullptr; }
  virtual void WrotePlane(int, std::size_t) {}
  // A row's bytes are all written, its padding included.
  virtual void EndRow() {}
  // The run got to its end: the planes, then the header, complete.
  virtual void Finish() = 0;
  // The run ends early: release what is held; what was written stays as it is.
  virtual void Abandon() noexcept = 0;
};

// The window's sink: the side files "<input>.header" and "<input>1" to "<input>3" next to the
// input, through the working state's byte files, with their error texts.
class SideFiles : public PlaneSink {
 public:
  explicit SideFiles(WorkingState& state) : s_(state) {}
  void BeginHeader(const std::string& input) override;
  void WriteHeader(const std::uint8_t* bytes, std::size_t count) override;
  void BeginPlanes(const std::string& input, int count) override;
  void WritePlane(int plane, const std::uint8_t* bytes, std::size_t count) override;
  std::uint8_t* PlaneRoom(int plane) override;
  void WrotePlane(int plane, std::size_t count) override;
  void Finish() override;
  void Abandon() noexcept override;

  // The side files made since the last Forget, by name: what a failed command removes, and
  // nothing that stood there before it.
  const std::vector<std::string>& Made() const { return made_; }
  void Forget() { made_.clear(); }

 private:
  void Remember(const std::string& name);

  WorkingState& s_;
  int planes_ = 0;
  std::vector<std::string> made_;
};

// The same bytes in memory, for the lab's coders and pictures: `header` holds what
// "<input>.header" would, planes[c - 1] what "<input>c" would, for c up to `count`.
struct PlanesInMemory : PlaneSink {
  std::vector<std::uint8_t> header;
  std::array<std::vector<std::uint8_t>, 3> planes;
  int count = 0;
  // The bytes the run's first row put in each plane, its padding included: the distance from a
  // byte to the one above it (0 when no row ended).
  std::array<std::size_t, 3> rowBytes{};

  void BeginHeader(const std::string&) override;
  void WriteHeader(const std::uint8_t* bytes, std::size_t n) override;
  void BeginPlanes(const std::string&, int planeCount) override;
  void WritePlane(int plane, const std::uint8_t* bytes, std::size_t n) override;
  void EndRow() override;
  void Finish() override {}
  void Abandon() noexcept override {}
};

// Both at once: the side files for 7za and the bytes in memory for everything else.
class BothSinks : public PlaneSink {
 public:
  BothSinks(PlaneSink& first, PlaneSink& second) : a_(first), b_(second) {}
  void BeginHeader(const std::string& input) override;
  void WriteHeader(const std::uint8_t* bytes, std::size_t count) override;
  void BeginPlanes(const std::string& input, int count) override;
  void WritePlane(int plane, const std::uint8_t* bytes, std::size_t count) override;
  void EndRow() override;
  void Finish() override;
  void Abandon() noexcept override;

 private:
  PlaneSink& a_;
  PlaneSink& b_;
};

}  // namespace ravek
