// SPDX-License-Identifier: MIT
// Writes the catalogues of predictors and coders to a file: "roff" for ravek-batch(1), which the
// build fills with it, or "markdown" for the README's tables (a test checks them).
#include <fstream>
#include <string>

#include "batch/catalogue.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string form = argv[1];
  if (form != "roff" && form != "markdown") return 2;
  std::ofstream out(argv[2], std::ios::binary);
  out << (form == "roff" ? ravek::batch::CatalogueRoff() : ravek::batch::CatalogueMarkdown());
  return out ? 0 : 1;
}
