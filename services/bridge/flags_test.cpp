#include "flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::bridge {
namespace {

struct Parsed {
  int64_t port;
  std::string host, secret;
  bool headless;
  FlagSet::Outcome outcome;
  std::string message;
  bool portSet;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p{};
  FlagSet fs("prog");
  fs.Int("port", &p.port, 7890, "HTTP listen port");
  fs.String("host", &p.host, "0.0.0.0", "HTTP listen host");
  fs.String("relay-secret", &p.secret, "from-env", "Relay registration secret", true);
  fs.Bool("headless", &p.headless, false, "Run without desktop GUI window");
  p.outcome = fs.Parse(args, &p.message);
  p.portSet = fs.WasSet("port");
  return p;
}

TEST(FlagSetTest, Forms) {
  auto p = parse({"--port=8080", "-host", "127.0.0.1", "-headless", "rest", "-port", "1"});
  EXPECT_EQ(p.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(p.port, 8080);
  EXPECT_TRUE(p.portSet);
  EXPECT_EQ(p.host, "127.0.0.1");
  EXPECT_TRUE(p.headless);
  EXPECT_EQ(p.secret, "from-env");

  p = parse({"-headless=false", "-port", "0x1F"});
  EXPECT_FALSE(p.headless);
  EXPECT_EQ(p.port, 31);
  EXPECT_FALSE(parse({"--", "-port", "1"}).portSet);
}

TEST(FlagSetTest, ValuePlacesPointAtEachGivenValue) {
  using Places = std::vector<std::pair<size_t, size_t>>;
  const struct {
    std::vector<std::string> args;
    Places want;
  } cases[] = {
      {{"-headless", "-relay-secret", "a", "--relay-secret=bb", "-relay-secret="}, {{2, 0}, {3, 15}, {4, 14}}},
      {{"-port", "-relay-secret"}, {}},  // the port's value, not the flag
      {{"rest", "-relay-secret", "a"}, {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("prog");
    std::string secret;
    int64_t port = 0;
    bool headless = false;
    fs.String("relay-secret", &secret, "", "Relay registration secret", true);
    fs.Int("port", &port, 0, "HTTP listen port");
    fs.Bool("headless", &headless, false, "Run without desktop GUI window");
    std::string message;
    (void)fs.Parse(c.args, &message);
    Places got;
    for (const auto& at : fs.ValuePlaces("relay-secret")) got.emplace_back(at.arg, at.offset);
    EXPECT_EQ(got, c.want) << c.args[0];
  }
}

TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  };
  Case cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-port", "x"}, FlagSet::Outcome::kError, "invalid value \"x\" for flag -port: parse error"},
      {{"-port"}, FlagSet::Outcome::kError, "flag needs an argument: -port"},
      {{"-headless=maybe"}, FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---port=1"}, FlagSet::Outcome::kError, "bad flag syntax: ---port=1"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.message, c.message) << c.args[0];
  }
}

TEST(FlagSetTest, UsageListsFlagsByNameAndHidesSecretDefaults) {
  Parsed p{};
  FlagSet fs("prog");
  fs.Int("port", &p.port, 7890, "HTTP listen port");
  fs.String("relay-secret", &p.secret, "s3cr3t", "Relay registration secret", true);
  fs.Bool("headless", &p.headless, false, "Run without desktop GUI window");
  fs.String("host", &p.host, "0.0.0.0", "HTTP listen host");
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -headless\n    \tRun without desktop GUI window\n"
            "  -host string\n    \tHTTP listen host (default \"0.0.0.0\")\n"
            "  -port int\n    \tHTTP listen port (default 7890)\n"
            "  -relay-secret string\n    \tRelay registration secret\n");
}

}  // namespace
}  // namespace quorvane::bridge
