// The instructions text: eleven paragraphs, the stack root in the first, the fixed sentences.
#include <gtest/gtest.h>

#include "app/instructions.h"

namespace ondrel::app {
namespace {

// Splits at each "\n\n"; text with no separator gives a single part, a trailing "\n\n" gives an
// empty last part, and three newlines in a row leave a leading newline on the next part.
std::vector<std::string> paragraphs(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find("\n\n", start);
    // When end is npos, end - start wraps to a huge count and substr takes the rest of the string.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 2;
  }
}

TEST(AppInstructions, ElevenParagraphsWithTheStackRootAndTheFixedSentences) {
  // A stack root containing a space shows that the path appears in the text exactly as given,
  // without quoting.
  std::string text = instructions("/srv/ondrel stack");
  auto parts = paragraphs(text);
  ASSERT_EQ(parts.size(), 11u);
  EXPECT_EQ(parts[0].rfind("Provisioning and operations agent for a 1C:Enterprise server. It manages the MCP stack "
                           "under /srv/ondrel stack and drives the 1C command line",
                           0),
            0u);
  // Each pair is a paragraph index and a sentence that paragraph must contain somewhere.
  std::vector<std::pair<int, std::string>> fixed = {
      {1, "host_info"},
      {2, "the newest installed platform build THAT CAN DO THE JOB"},
      {2, "DEFAULT TO DRY-RUN"},
      {3, "Service sources: prepare_config_source"},
      {4, "WORKING ON CODE."},
      {4, "A LOAD THAT EXITS 0 DOES NOT MEAN THE CODE COMPILES — only /CheckModules does (check_modules, or the check "
          "step these tools run for you)."},
      {5, "full / metadata / lite / live-db"},
      {6, "onec, querydb, syntax, connector"},
      {7, "name='all'"},
      {8, "ibcmd needs the 1C server components — absent on client-only hosts."},
      {9, "content_b64"},
      {10, "run_shell (gated: dry run by default, optional allowlist, audited)"},
  };
  for (const auto& [index, sentence] : fixed)
    EXPECT_NE(parts[static_cast<std::size_t>(index)].find(sentence), std::string::npos) << sentence;
  // An empty part would mean a doubled blank line or a blank line at the end of the text.
  for (const auto& p : parts) EXPECT_FALSE(p.empty());
}

}  // namespace
}  // namespace ondrel::app
