/*
 * Pins the JSON form of relay regions and relay lists, and the way a node becomes a dial target.
 * Regions go through toWireJson and are compared byte for byte, and one is read back with
 * parseRegion, so writer and reader have to agree. The reader accepts more than the writer
 * produces, such as other letter case, unknown members and nulls, while broken or wrongly typed
 * input must fail.
 */
#include "tunnelnet/derp/derpmap.h"

#include <gtest/gtest.h>

namespace velon::tunnelnet::derp {
namespace {

TEST(RegionRecord, WritesMembersInOrderAndLeavesOutEmptyOptionalOnes) {
  Region region{.RegionID = 1, .RegionCode = "nyc", .RegionName = "New York <1>"};
  region.Nodes.push_back(Node{.Name = "1a", .RegionID = 1, .HostName = "a.example"});
  EXPECT_EQ(toWireJson(region),
            R"({"RegionID":1,"RegionCode":"nyc","RegionName":"New York \u003c1\u003e",)"
            R"("Nodes":[{"Name":"1a","RegionID":1,"HostName":"a.example"}]})");

  // The optional members hold non-default values, so each must appear in the text. STUNPort -1
  // shows that a negative number is written like any other.
  Region full{.RegionID = 2, .RegionCode = "c", .RegionName = "n", .Latitude = 1.5, .Longitude = -2.25,
              .Avoid = true, .NoMeasureNoHome = true};
  full.Nodes.push_back(Node{.Name = "2a", .RegionID = 2, .HostName = "h", .CertName = "cert", .IPv4 = "192.0.2.1",
                            .IPv6 = "2001:db8::1", .STUNPort = -1, .STUNOnly = true, .DERPPort = 8443,
                            .InsecureForTests = true, .STUNTestIP = "192.0.2.2", .CanPort80 = true});
  EXPECT_EQ(toWireJson(full),
            R"({"RegionID":2,"RegionCode":"c","RegionName":"n","Latitude":1.5,"Longitude":-2.25,"Avoid":true,)"
            R"("NoMeasureNoHome":true,"Nodes":[{"Name":"2a","RegionID":2,"HostName":"h","CertName":"cert",)"
            R"("IPv4":"192.0.2.1","IPv6":"2001:db8::1","STUNPort":-1,"STUNOnly":true,"DERPPort":8443,)"
            R"("InsecureForTests":true,"STUNTestIP":"192.0.2.2","CanPort80":true}]})");
  auto back = parseRegion(toWireJson(full));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);

  // An empty node list is written as null, not as [], and code and name stay even when empty.
  EXPECT_EQ(toWireJson(Region{.RegionID = 3}), R"({"RegionID":3,"RegionCode":"","RegionName":"","Nodes":null})");
}

TEST(RegionRecord, ReadsLeniently) {
  // The null in the node list is skipped, so two entries yield one node; a null Latitude does not
  // fail the record.
  auto region = parseRegion(
      R"({"regionid":7,"REGIONCODE":"x","Unknown":{"a":1},"Latitude":null,"nodes":[null,{"hostname":"h","derpport":99}]})");
  ASSERT_TRUE(region) << region.error().text();
  EXPECT_EQ(region->RegionID, 7);
  EXPECT_EQ(region->RegionCode, "x");
  ASSERT_EQ(region->Nodes.size(), 1u);
  EXPECT_EQ(region->Nodes[0].HostName, "h");
  EXPECT_EQ(region->Nodes[0].DERPPort, 99);

  for (const char* bad : {"[]", "not json", R"({"RegionID":"one"})", R"({"Nodes":{}})", R"({"Nodes":[1]})",
                          R"({"Latitude":"north"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRegion(bad));
  }
}

TEST(RelayList, MapsDecimalIdsToRegions) {
  // The ids are sorted as numbers, not as text: 2 is written before 10. The null region 3 is
  // dropped, and the members other than Regions are not written back.
  auto list = parseRelayList(
      R"({"Regions":{"10":{"RegionID":10,"RegionCode":"a"},"2":{"RegionID":2,"RegionCode":"b"},"3":null},)"
      R"("HomeParams":{"x":1},"omitDefaultRegions":true})");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->Regions.size(), 2u);
  EXPECT_EQ(list->Regions.at(10).RegionCode, "a");
  EXPECT_EQ(list->Regions.at(2).RegionCode, "b");
  EXPECT_EQ(toWireJson(*list),
            R"({"Regions":{"2":{"RegionID":2,"RegionCode":"b","RegionName":"","Nodes":null},)"
            R"("10":{"RegionID":10,"RegionCode":"a","RegionName":"","Nodes":null}}})");

  // A key that is no decimal number, the empty one included, fails the whole list.
  for (const char* bad : {R"({"Regions":{"x1":{}}})", R"({"Regions":{"":{}}})", R"({"Regions":[]})",
                          R"({"Regions":{"1":[]}})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRelayList(bad));
  }
}

TEST(Node, DialTargets) {
  Node byName{.HostName = "relay.example"};
  EXPECT_EQ(dialHost(byName), "relay.example");
  EXPECT_EQ(dialPort(byName), 443);
  EXPECT_EQ(tlsServerName(byName), "relay.example");
  // IPv4 takes precedence over HostName for dialing and CertName over HostName for TLS, so the
  // dialed host and the checked name may differ.
  Node byAddress{.HostName = "relay.example", .CertName = "cert.example", .IPv4 = "192.0.2.7", .DERPPort = 8443};
  EXPECT_EQ(dialHost(byAddress), "192.0.2.7");
  EXPECT_EQ(dialPort(byAddress), 8443);
  EXPECT_EQ(tlsServerName(byAddress), "cert.example");
}

}  // namespace
}  // namespace velon::tunnelnet::derp
