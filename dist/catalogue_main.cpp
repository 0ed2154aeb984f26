// SPDX-License-Identifier: MIT
// Writes what the build makes from ravek-batch's own tables to a file: "roff", the catalogues
// of predictors and coders for ravek-batch(1); "synopsis", the page's lines of merge and
// compare; "outputs", the page's list of the options that name a report; "options", the
// page's list of the options; "markdown", the catalogues for the README's tables (a test
// checks them); "bash", "zsh" and "fish", the completions.
#include <fstream>
#include <string>

#include "batch/catalogue.hpp"
#include "batch/cli.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string form = argv[1];
  std::string text;
  if (form == "roff") {
    text = ravek::batch::CatalogueRoff();
  } else if (form == "synopsis") {
    text = ravek::batch::SynopsisRoff();
  } else if (form == "outputs") {
    text = ravek::batch::OutputsRoff();
  } else if (form == "markdown") {
    text = ravek::batch::CatalogueMarkdown();
  } else if (form == "bash") {
    text = ravek::batch::BashCompletion();
  } else if (form == "zsh") {
    text = ravek::batch::ZshCompletion();
  } else if (form == "fish") {
    text = ravek::batch::FishCompletion();
  } else if (form == "options") {
    text = ravek::batch::OptionsRoff();
  } else {
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out << text;
  return out ? 0 : 1;
}
