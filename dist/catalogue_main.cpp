// SPDX-License-Identifier: MIT
// Writes the catalogues of predictors and coders as manual page text to the file named by its
// argument: the build puts it into ravek-batch(1), so the page lists every row there is.
#include <fstream>

#include "batch/catalogue.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ofstream out(argv[1], std::ios::binary);
  out << ravek::batch::CatalogueRoff();
  return out ? 0 : 1;
}
