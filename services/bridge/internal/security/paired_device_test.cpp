#include "security/paired_device.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane::security {
namespace {

PairedDevice FullDevice() {
  PairedDevice d;
  d.ID = "dev-1";
  d.Name = "Kitchen tablet";
  d.SharedKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  d.Meta = {"Google", "Google LLC", "Pixel 8", "shiba", "shiba_beta", "14",
            "a1b2", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "1.4.0", "SER123"};
  d.PairedAt = base::FromUnixNanos(1'734'240'000'123'456'789);
  d.LastSeenAt = base::FromUnixNanos(1'734'240'100'000'000'000);
  return d;
}

std::vector<std::string> Keys(const base::Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(PairedDeviceJson, KeysInDeclaredOrderAndRoundTrip) {
  const PairedDevice d = FullDevice();
  const base::Json j = PairedDeviceToJson(d);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "name", "sharedKey", "meta", "pairedAt",
                                               "lastSeenAt"}));
  EXPECT_EQ(Keys(j["meta"]),
            (std::vector<std::string>{"brand", "manufacturer", "model", "device", "product",
                                      "androidVer", "androidId", "mac", "lastIp", "appVersion",
                                      "adbSerial"}));
  auto back = PairedDeviceFromJson(j);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, d);
}

TEST(PairedDeviceJson, EmptyFieldsOmittedOnlyInMeta) {
  PairedDevice d;
  d.Meta.Model = "Pixel 8";
  d.Meta.ADBSerial = "SER123";
  const base::Json j = PairedDeviceToJson(d);
  EXPECT_EQ(Keys(j["meta"]), (std::vector<std::string>{"model", "adbSerial"}));
  EXPECT_EQ(j["id"], "");
  EXPECT_EQ(j["sharedKey"], "");

  d.Meta = {};
  EXPECT_EQ(base::EncodeJson(PairedDeviceToJson(d)["meta"]), "{}");
}

TEST(PairedDeviceJson, Decoding) {
  // Absent and null keys read as empty, unknown keys are ignored.
  auto lax = PairedDeviceFromJson(base::Json::parse(
      R"({"id":"d","name":null,"meta":{"brand":"X","extra":1,"mac":null},"other":true})"));
  ASSERT_TRUE(lax.has_value()) << lax.error().Message();
  EXPECT_EQ(lax->ID, "d");
  EXPECT_EQ(lax->Name, "");
  EXPECT_EQ(lax->Meta.Brand, "X");
  EXPECT_EQ(lax->Meta.MAC, "");
  EXPECT_EQ(lax->PairedAt, base::TimePoint{});

  for (const char* bad : {R"([])", R"({"id":5})", R"({"sharedKey":["x"]})", R"({"meta":"x"})",
                          R"({"meta":{"model":1}})", R"({"pairedAt":"yesterday"})",
                          R"({"lastSeenAt":12})"}) {
    EXPECT_FALSE(PairedDeviceFromJson(base::Json::parse(bad)).has_value()) << bad;
  }
}

TEST(PairedDeviceJson, Version2SignerKeyIsOptional) {
  PairedDevice d = FullDevice();
  d.SignsVersion2 = true;
  base::Json j = PairedDeviceToJson(d);
  EXPECT_EQ(Keys(j).back(), "signsVersion2");
  EXPECT_EQ(j["signsVersion2"], true);
  EXPECT_EQ(*PairedDeviceFromJson(j), d);

  for (const char* text : {R"({"id":"d"})", R"({"id":"d","signsVersion2":null})",
                           R"({"id":"d","signsVersion2":false})"}) {
    auto back = PairedDeviceFromJson(base::Json::parse(text));
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_FALSE(back->SignsVersion2) << text;
  }
  EXPECT_FALSE(PairedDeviceFromJson(base::Json::parse(R"({"id":"d","signsVersion2":"yes"})")));
}

}  // namespace
}  // namespace quorvane::security
