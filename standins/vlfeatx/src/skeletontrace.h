// Walking along the skeleton (minutiae.cpp), shared with the false-minutiae filter.
#pragma once
#include <cstdint>
#include <vector>

namespace vlfeatx {

enum class TraceEnd { Open, Ending, Junction };
struct Trace {
  int x = 0, y = 0, steps = 0;
  TraceEnd end = TraceEnd::Open;  // Open: the step limit or the frame edge was reached
};

int CrossingNumber(const std::vector<uint8_t>& skeleton, int width, int x, int y);
// From the minutia at (x, y) along the branch that starts at (nx, ny).
Trace Follow(const std::vector<uint8_t>& skeleton, int width, int height, int x, int y, int nx, int ny, int maxSteps);

}  // namespace vlfeatx
