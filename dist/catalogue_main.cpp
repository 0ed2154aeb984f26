// SPDX-License-Identifier: MIT
// Writes what the build makes from ravek-batch's own tables to a file: "roff", the catalogues
// of predictors and coders for ravek-batch(1); "synopsis", the page's lines of merge and
// compare; "outputs", the page's list of the options that name a report; "options", the
// page's list of the options; "markdown", the catalogues for the README's tables (a test
// checks them); "bash", "zsh" and "fish", the completions.
#include <fstream>
#include <string>
#include <string_view>

#include "batch/catalogue.hpp"
#include "batch/cli.hpp"

namespace {

struct Form {
  std::string_view name;
  std::string (*text)();
};

const Form kForms[] = {
    {"roff", ravek::batch::CatalogueRoff},         {"synopsis", ravek::batch::SynopsisRoff},
    {"outputs", ravek::batch::OutputsRoff},        {"options", ravek::batch::OptionsRoff},
    {"markdown", ravek::batch::CatalogueMarkdown}, {"bash", ravek::batch::BashCompletion},
    {"zsh", ravek::batch::ZshCompletion},          {"fish", ravek::batch::FishCompletion},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  for (const Form& form : kForms) {
    if (form.name != argv[1]) continue;
    std::ofstream out(argv[2], std::ios::binary);
    out << form.text();
    out.close();  // a write that fails only at the close fails the build too
    return out ? 0 : 1;
  }
  return 2;
}
