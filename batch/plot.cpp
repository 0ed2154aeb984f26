#include "batch/plot.hpp"

#include <ostream>

namespace ravek::batch {

void WriteSvg(std::ostream& out, const std::vector<Total>&) {
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
}

}  // namespace ravek::batch
