#include "platform/netif.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

TEST(ParseIP, AcceptsAndCanonicalises) {
  struct Case {
    std::string in;
    std::string canonical;
    bool v4;
    bool loopback;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", true, false},
      {"127.0.0.1", "127.0.0.1", true, true},
      {"127.255.3.4", "127.255.3.4", true, true},
      {"0.0.0.0", "0.0.0.0", true, false},
      {"::ffff:10.0.0.1", "10.0.0.1", true, false},  // v4-mapped prints as IPv4
      {"::ffff:127.0.0.1", "127.0.0.1", true, true},
      {"::1", "::1", false, true},
      {"::", "::", false, false},
      {"FE80:0:0:0:0:0:0:1", "fe80::1", false, false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false, false},  // first of equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", false, false},    // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false, false},  // single zero kept
      {"1:0:0:0:0:0:0:0", "1::", false, false},
      {"::1.2.3.4", "::102:304", false, false},  // IPv4-compatible is plain IPv6 text
      {"0:0:0:0:0:ffff:0102:0304", "1.2.3.4", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(CanonicalIP(*ip), c.canonical);
    EXPECT_EQ(ip->ToString(), c.canonical);
    EXPECT_EQ(ip->IsV4(), c.v4);
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
    // The canonical text parses back to the same address.
    auto again = ParseIP(c.canonical);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes, ip->bytes);
  }
}

TEST(ParseIP, RefusesMalformedText) {
  for (const char* in : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ",
                         " ::1", "fe80::1%eth0", "1:2:3:4:5:6:7:8:9", "12345::", "::g",
                         "1.2.3.-4", "localhost", "[::1]",
                         "1111:2222:3333:4444:5555:6666:7777:8888:9999:aaaa"}) {
    EXPECT_FALSE(ParseIP(in).has_value()) << '"' << in << '"';
  }
}

TEST(IPAddr, FamilyAndV4Bytes) {
  auto v4 = ParseIP("10.1.2.3");
  auto mapped = ParseIP("::ffff:10.1.2.3");
  ASSERT_TRUE(v4 && mapped);
  EXPECT_EQ(v4->family, IPAddr::Family::kV4);
  EXPECT_EQ(mapped->family, IPAddr::Family::kV6);
  EXPECT_EQ(v4->bytes, mapped->bytes);
  EXPECT_EQ(v4->V4Bytes(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(*v4, IPAddr::FromV4(10, 1, 2, 3));
  EXPECT_EQ(IPAddr().ToString(), "::");
}

TEST(ListInterfaces, ReportsLoopbackOnceWithItsAddress) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::set<std::string> names;
  const NetInterface* lo = nullptr;
  for (const auto& iface : *list) {
    EXPECT_TRUE(names.insert(iface.name).second) << "listed twice: " << iface.name;
    if (iface.loopback) lo = &iface;
  }
  ASSERT_NE(lo, nullptr) << "no loopback interface";
  EXPECT_TRUE(lo->up);
  bool has127 = false;
  for (const auto& a : lo->addrs) {
    EXPECT_TRUE(a.IsLoopback()) << a.ToString();
    if (a.ToString() == "127.0.0.1") has127 = true;
  }
  EXPECT_TRUE(has127);
}

}  // namespace
}  // namespace quorvane::platform
