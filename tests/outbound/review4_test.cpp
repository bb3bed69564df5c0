// Outbound faults found in review: own points under their fakenet form and
// wildcard routes.
#include <gtest/gtest.h>

#include "outbound/bundle.h"
#include "outbound/outbtest.h"
#include "outbound/route.h"
#include "support/bytes.h"
#include "support/strutil.h"

namespace {

class OutbReview : public outbfixture {
 protected:
  void routecfg(const std::string& text) {
    writefile("Velmaris.Cfg", "SYSOP Test Sysop\nADDRESS 1:234/1\n" + text);
    storerouteinfo();
  }
};

// A point of an own node reached through its fakenet is still an own point:
// a wildcard does not take its mail away to a hub; a word naming it does.
TEST_F(OutbReview, FakenetPointsStayHome) {
  own("1:234/1 1:234/9.900/0");
  static const struct {
    const char* statements;
    const char* addr;
    const char* want;
  } cases[] = {
      {"ROUTE 1:234/5 ALL\n", "1:900/2", "1:900/2"},
      {"ROUTE 1:234/5 1:ALL\n", "1:900/2", "1:900/2"},
      {"ROUTE 1:234/5 ALL\n", "1:234/9.2", "1:234/9.2"},
      {"ROUTE 1:234/5 1:900/2\n", "1:900/2", "1:234/5"},
      {"ROUTE 1:234/5 ALL\n", "1:901/2", "1:234/5"},
  };
  for (const auto& c : cases) {
    routecfg(c.statements);
    netaddr a = parseaddr(c.addr);
    routefor(a);
    EXPECT_TRUE(addreq(a, parseaddr(c.want))) << c.statements << c.addr << " -> "
                                              << addrtextfull(a);
  }
  // A packet written for the point keeps its destination.
  routecfg("ROUTE 1:234/5 ALL\n");
  pkthdr h = makepkthdr(parseaddr("1:234/1"), parseaddr("1:900/2"), "", 0);
  uint8_t raw[kPktHdrSize];
  encodepkthdr(h, raw);
  writefile("03840002.OUX", std::string(reinterpret_cast<char*>(raw), kPktHdrSize) +
                                std::string(2, '\0'));
  netaddr before, after;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(reroutepkt("03840002.OUX", before, after));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(addreq(after, parseaddr("1:900/2"))) << addrtextfull(after);
}

// A routed packet carries the password of the system it now goes to, and
// never that of the system it was written for.
TEST_F(OutbReview, RoutedPacketsDropTheOldPassword) {
  own("1:234/1");
  static const struct {
    const char* pwdlines;
    const char* want;  // the 8-byte password field afterwards
  } cases[] = {
      {"", ""},
      {"PKTPWD 1:234/5 HUB\n", "HUB"},
  };
  for (const auto& c : cases) {
    routecfg(std::string("ROUTE 1:234/5 1:234/7\nPKTPWD 1:234/7 SEVEN\n") + c.pwdlines);
    pkthdr h = makepkthdr(parseaddr("1:234/1"), parseaddr("1:234/7"), "SEVEN", 0);
    uint8_t raw[kPktHdrSize];
    encodepkthdr(h, raw);
    writefile("00EA0007.OUX", std::string(reinterpret_cast<char*>(raw), kPktHdrSize) +
                                  std::string(2, '\0'));
    netaddr before, after;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(reroutepkt("00EA0007.OUX", before, after));
    testing::internal::GetCapturedStdout();
    std::string want = c.want;
    want.resize(8, '\0');
    EXPECT_EQ(readfile("00EA0007.OUX").substr(26, 8), want) << c.pwdlines;
  }
}

}  // namespace
