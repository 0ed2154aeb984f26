// SPDX-License-Identifier: MIT
// The catalogues as people read them: --list, and the README's tables, which must say what the
// rows say.
#include "batch/catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "coders/coder_table.hpp"
#include "engine/predictors.hpp"

namespace ravek::batch {
namespace {

TEST(Catalogue, TheReadmeShowsEveryRowAsTheCatalogueHasIt) {
  std::ifstream in(std::string(RAVEK_SOURCE_DIR) + "/README.md", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const std::string begin = "<!-- catalogue:", end = "<!-- end of catalogue -->";
  const auto from = readme.find('\n', readme.find(begin));
  const auto to = readme.find(end);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << "no catalogue in README.md";
  EXPECT_EQ(readme.substr(from + 1, to - from - 1), CatalogueMarkdown())
      << "README.md's tables differ from the catalogues: write them anew with "
         "build/dist/ravek_catalogue_page markdown FILE";
}

// "\n<first cell> ": a row of the listing that starts with it.
std::string LineStart(const std::string& first) {
  std::string text = "\n";
  text += first;
  text += ' ';
  return text;
}

TEST(Catalogue, ListingNamesEveryRowOnALineOfItsOwn) {
  const std::string listing = CatalogueText();
  for (const Predictor& p : Predictors()) {
    EXPECT_NE(listing.find(LineStart(std::to_string(p.number))), std::string::npos) << p.name;
    EXPECT_NE(listing.find(std::string(p.description)), std::string::npos) << p.name;
  }
  for (const coders::Coder& c : coders::Coders()) {
    EXPECT_NE(listing.find(LineStart(c.name)), std::string::npos) << c.name;
    EXPECT_NE(listing.find(c.settings), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace ravek::batch
