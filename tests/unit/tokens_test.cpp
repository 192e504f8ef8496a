// The page's text colours against the grounds they are drawn on: every pair
// the page and the center's pages use for small text reaches the 4.5:1
// contrast WCAG AA asks of it. Reads the style tokens as the program has
// them built in.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <string>

#include "gui/assets.h"

namespace velmora::gui {
namespace {

// Relative luminance of a #RRGGBB colour (WCAG 2.x).
double luminance(const std::string& hex) {
  auto channel = [&](int at) {
    double c = std::stoi(hex.substr(1 + at * 2, 2), nullptr, 16) / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

double contrast(const std::string& a, const std::string& b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::map<std::string, std::string> tokens() {
  auto css = FindAsset("/tokens.css");
  EXPECT_TRUE(css.has_value());
  std::map<std::string, std::string> out;
  if (!css) return out;
  const std::string text(css->data);
  static const std::regex kToken(R"re(--([a-z0-9]+):\s*(#[0-9A-Fa-f]{6})\s*;)re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kToken);
       it != std::sregex_iterator(); ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

TEST(Tokens, SmallTextReachesAaOnEveryGround) {
  auto t = tokens();
  for (const char* name : {"ink", "ink2", "ink3", "ok", "warn", "bad", "none", "bg", "surface"}) {
    ASSERT_TRUE(t.count(name)) << "--" << name << " is not a #RRGGBB token";
  }
  // Grounds small text sits on: the page, panels, and the live chart's ground.
  const std::map<std::string, std::string> grounds = {{"--bg", t["bg"]},
                                                      {"--surface", t["surface"]},
                                                      {"--raised", t["raised"]},
                                                      {"live chart", "#FDFCFB"}};
  for (const char* ink : {"ink", "ink2", "ink3", "ok", "warn", "bad", "none"}) {
    for (const auto& [ground, colour] : grounds) {
      EXPECT_GE(contrast(t[ink], colour), 4.5) << "--" << ink << " " << t[ink] << " on " << ground;
    }
  }
  // White text on the accent (primary buttons, the kind chip) and the error box.
  EXPECT_GE(contrast("#FFFFFF", t["ok"]), 4.5);
  EXPECT_GE(contrast("#FFFFFF", t["bad"]), 4.5);
  EXPECT_GE(contrast("#96164F", "#FAE3EC"), 4.5);
}

TEST(Tokens, ContrastMatchesKnownPairs) {
  // The formula itself, on pairs with published ratios.
  EXPECT_NEAR(contrast("#000000", "#FFFFFF"), 21.0, 0.01);
  EXPECT_NEAR(contrast("#777777", "#FFFFFF"), 4.48, 0.01);
  EXPECT_NEAR(contrast("#8C877D", "#FFFFFF"), 3.57, 0.01);
}

}  // namespace
}  // namespace velmora::gui
