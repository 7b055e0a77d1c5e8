#include "security/auth_manager.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "e2ee/keys.h"
#include "testing/temp_dir.h"

namespace quorvane::security {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kExpired = "配对码已过期，请在电脑端刷新配对码";
constexpr std::string_view kInvalidCode = "配对码无效";
constexpr std::string_view kBadProof = "密钥校验签名失败";

// A device's side of pairing, using the key primitives directly.
struct Client {
  e2ee::PrivateKey key = *e2ee::GenerateKey();

  std::string Pub() const { return e2ee::PublicKeyB64(key); }
  std::string Shared(const AuthManager& m, const std::string& code) const {
    return *e2ee::DeriveSharedKey(key, m.PublicKeyB64(), code);
  }
  std::string Proof(const AuthManager& m, const std::string& id, const std::string& code) const {
    return e2ee::ComputeProof(Shared(m, code), "pair:" + id + ":" + code);
  }
};

base::Result<PairedDevice> Pair(AuthManager& m, const Client& c, const std::string& id,
                                const std::string& name = "Android Phone") {
  auto code = m.IssuePairCode(120s);
  EXPECT_TRUE(code.has_value());
  return m.CompletePairing(id, name, c.Pub(), code->code, c.Proof(m, id, code->code));
}

class AuthManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    dir_ = root_ + "/data";
  }

  std::shared_ptr<AuthManager> Open() {
    auto m = NewAuthManager(dir_);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? *m : nullptr;
  }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string Read(std::string_view name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(std::string_view name, const std::string& content, mode_t mode = 0600) const {
    fs::create_directories(dir_);
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << content;
    ::chmod(Path(name).c_str(), mode);
  }
  void WriteDevices(const std::vector<PairedDevice>& devices) const {
    base::Json list = base::Json::array();
    for (const auto& d : devices) list.push_back(PairedDeviceToJson(d));
    Write("devices.json", base::EncodeJsonIndented(list));
  }
  mode_t Mode(std::string_view name) const {
    struct stat st{};
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }
  // Contents of the files that `name` was moved aside to.
  std::vector<std::string> Aside(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string f = e.path().filename().string();
      if (f.rfind(std::string(name) + ".corrupt-", 0) == 0) out.push_back(Read(f));
    }
    return out;
  }
  base::Json DevicesFile() const { return *base::ParseJson(Read("devices.json")); }

  testing::TempDir tmp_{"qv-auth"};
  std::string root_;
  std::string dir_;
};

TEST_F(AuthManagerTest, PairingDerivesTheClientsKeyAndPersistsTheDevice) {
  auto m = Open();
  EXPECT_EQ(Mode(""), 0700u);
  const Client client;
  auto code = m->IssuePairCode(120s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->code.size(), 32u);
  EXPECT_EQ(code->code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NEAR(std::chrono::duration<double>(code->expiry - base::Now()).count(), 120.0, 5.0);

  auto dev = m->CompletePairing("dev-1", "Android Phone", client.Pub(), code->code,
                                client.Proof(*m, "dev-1", code->code));
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  const std::string shared = client.Shared(*m, code->code);
  EXPECT_EQ(dev->ID, "dev-1");
  EXPECT_EQ(dev->Name, "Android Phone");
  EXPECT_EQ(dev->Meta, DeviceMeta{});
  EXPECT_EQ(dev->PairedAt, dev->LastSeenAt);
  EXPECT_EQ(m->SharedKey("dev-1"), shared);
  EXPECT_EQ(m->SharedKey("dev-2"), std::nullopt);

  // devices.json: the record in its key order, indented, no line feed at the end.
  const std::string text = Read("devices.json");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": \"dev-1\",\n    \"name\": ", 0), 0u) << text;
  const base::Json file = DevicesFile();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0], PairedDeviceToJson(*dev));
  EXPECT_EQ(base::EncodeJson(file[0]["meta"]), "{}");

  // bridge_key.json: compact {"priv":...}, no line feed; a second instance keeps key and device.
  const std::string keyText = Read("bridge_key.json");
  EXPECT_EQ(keyText.rfind("{\"priv\":\"", 0), 0u);
  EXPECT_EQ(keyText.size(), std::string(R"({"priv":""})").size() + 43);
  auto again = Open();
  EXPECT_EQ(again->PublicKeyB64(), m->PublicKeyB64());
  EXPECT_EQ(again->SharedKey("dev-1"), shared);
}

TEST_F(AuthManagerTest, PairingFailuresKeepTheCodeUntilSuccess) {
  auto m = Open();
  const Client client;
  const std::string id = "dev-1";

  // No code issued yet.
  auto none = m->CompletePairing(id, "n", client.Pub(), std::string(32, 'a'), "proof");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), kExpired);

  const std::string code = m->IssuePairCode(120s)->code;
  const std::string proof = client.Proof(*m, id, code);
  std::string wrongCode = code;
  wrongCode[0] = wrongCode[0] == '0' ? '1' : '0';
  const std::string shortPub = base::EncodeBase64URL(std::string(31, 'k'));

  struct Attempt {
    std::string code, pub, proof;
    std::string_view want;  // the whole message, or its start for the key agreement failures
    bool prefix = false;
  };
  const Attempt attempts[] = {
      {wrongCode, client.Pub(), proof, kInvalidCode},
      {code.substr(0, 31), client.Pub(), proof, kInvalidCode},
      {code + "0", client.Pub(), proof, kInvalidCode},
      {"", client.Pub(), proof, kInvalidCode},
      {code, shortPub, proof, "密钥协商失败: parse peer pubkey: ", true},
      {code, client.Pub() + "=", proof, "密钥协商失败: invalid peer pubkey: ", true},
      {code, client.Pub(), proof + "=", kBadProof},
      {code, client.Pub(), client.Proof(*m, "dev-2", code), kBadProof},
      {code, Client().Pub(), proof, kBadProof},  // another device's key
  };
  for (const Attempt& a : attempts) {
    auto got = m->CompletePairing(id, "n", a.pub, a.code, a.proof);
    ASSERT_FALSE(got.has_value()) << a.want;
    const std::string& msg = got.error().Message();
    if (a.prefix) {
      EXPECT_EQ(msg.rfind(a.want, 0), 0u) << msg;
      EXPECT_GT(msg.size(), a.want.size()) << msg;
    } else {
      EXPECT_EQ(msg, a.want);
    }
    EXPECT_EQ(msg.find(code), std::string::npos) << "pair code in error text";
  }
  EXPECT_FALSE(fs::exists(Path("devices.json")));

  // The code survived every failure; a success uses it up.
  auto ok = m->CompletePairing(id, "n", client.Pub(), code, proof);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  auto replay = m->CompletePairing("dev-2", "n", client.Pub(), code, client.Proof(*m, "dev-2", code));
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().Message(), kExpired);
}

TEST_F(AuthManagerTest, ExpiredAndReplacedCodes) {
  auto m = Open();
  const Client client;

  const std::string expired = m->IssuePairCode(-1ms)->code;
  auto late = m->CompletePairing("d", "n", client.Pub(), expired, client.Proof(*m, "d", expired));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), kExpired);

  const std::string first = m->IssuePairCode(120s)->code;
  const std::string second = m->IssuePairCode(120s)->code;
  EXPECT_NE(first, second);
  auto old = m->CompletePairing("d", "n", client.Pub(), first, client.Proof(*m, "d", first));
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().Message(), kInvalidCode);
  EXPECT_TRUE(m->CompletePairing("d", "n", client.Pub(), second, client.Proof(*m, "d", second)));
}

TEST_F(AuthManagerTest, GenerationMovesWheneverTheCodeIsVoided) {
  auto m = Open();
  const Client client;
  uint64_t gen = m->PairCodeGeneration();
  auto moved = [&] {
    const uint64_t now = m->PairCodeGeneration();
    const bool changed = now != gen;
    gen = now;
    return changed;
  };
  const std::string code = m->IssuePairCode(120s)->code;
  EXPECT_TRUE(moved());
  // A failed attempt keeps the code, and so the generation.
  const std::string wrong = (code[0] == '0' ? "1" : "0") + code.substr(1);
  EXPECT_FALSE(m->CompletePairing("d", "n", client.Pub(), wrong, "x"));
  EXPECT_FALSE(moved());
  EXPECT_TRUE(m->CompletePairing("d", "n", client.Pub(), code, client.Proof(*m, "d", code)));
  EXPECT_TRUE(moved());  // used up
  EXPECT_FALSE(m->CompletePairing("d", "n", client.Pub(), code, client.Proof(*m, "d", code)));
  EXPECT_FALSE(moved());  // nothing left to void
  m->IssuePairCode(-1ms);
  EXPECT_TRUE(moved());
  EXPECT_FALSE(m->CompletePairing("d", "n", client.Pub(), code, "x"));
  EXPECT_TRUE(moved());  // the expired code was cleared
}

TEST_F(AuthManagerTest, PairingAgainReplacesKeyAndClearsMeta) {
  auto m = Open();
  const Client first, second;
  auto a = Pair(*m, first, "dev-1");
  ASSERT_TRUE(a.has_value());
  DeviceMeta meta;
  meta.Brand = "Google";
  meta.LastIP = "192.168.1.20";
  m->UpdateDeviceMeta("dev-1", "Pixel 8", meta);
  const std::string oldKey = *m->SharedKey("dev-1");

  std::this_thread::sleep_for(2ms);
  auto b = Pair(*m, second, "dev-1", "Quorvane Mobile");
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*m->SharedKey("dev-1"), oldKey);
  EXPECT_GT(b->PairedAt, a->PairedAt);
  const auto list = m->ListDevices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Quorvane Mobile");
  EXPECT_EQ(list[0].Meta, DeviceMeta{});
  EXPECT_EQ(list[0].PairedAt, b->PairedAt);
  EXPECT_EQ(DevicesFile().size(), 1u);
}

// Files written by this process may grow to `bytes` at most while it lives: a write beyond
// fails with EFBIG, as on a full disk, without touching the folder.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(AuthManagerTest, PairingThatCannotBeSavedChangesNothing) {
  auto m = Open();
  const Client first, second, third;
  ASSERT_TRUE(Pair(*m, first, "dev-1"));
  const std::string oldKey = *m->SharedKey("dev-1");
  const std::string fileBefore = Read("devices.json");

  const std::string code = m->IssuePairCode(120s)->code;
  const uint64_t gen = m->PairCodeGeneration();
  {
    FileSizeLimit full(16);
    // A new device, and a known one pairing again with a new key.
    for (auto [id, client] : {std::pair{"dev-2", &second}, std::pair{"dev-1", &third}}) {
      auto got = m->CompletePairing(id, "n", client->Pub(), code, client->Proof(*m, id, code));
      ASSERT_FALSE(got.has_value()) << id;
      EXPECT_NE(got.error().Kind(), base::ErrorKind::kInvalid) << id;
      EXPECT_EQ(got.error().Message().rfind("保存配对设备失败: ", 0), 0u) << got.error().Message();
      EXPECT_NE(got.error().Message().find("File too large"), std::string::npos)
          << got.error().Message();
    }
    // A refusal is still told apart from a failed write.
    auto refused = m->CompletePairing("dev-2", "n", second.Pub(), code, "bad");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Kind(), base::ErrorKind::kInvalid);
  }
  EXPECT_EQ(m->ListDevices().size(), 1u);
  EXPECT_FALSE(m->SharedKey("dev-2"));
  EXPECT_EQ(*m->SharedKey("dev-1"), oldKey);
  EXPECT_EQ(Read("devices.json"), fileBefore);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }

  // The code was not used up: with room again it pairs.
  EXPECT_EQ(m->PairCodeGeneration(), gen);
  auto ok = m->CompletePairing("dev-2", "n", second.Pub(), code, second.Proof(*m, "dev-2", code));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(Open()->ListDevices().size(), 2u);
}

TEST_F(AuthManagerTest, Version2SignerIsRememberedAcrossRestartsAndPairing) {
  auto m = Open();
  const Client a, b, again;
  ASSERT_TRUE(Pair(*m, a, "dev-1"));
  ASSERT_TRUE(Pair(*m, b, "dev-2"));
  EXPECT_FALSE(m->SigningKeyOf("dev-1")->signsVersion2);
  EXPECT_EQ(m->SigningKeyOf("dev-1")->key, *m->SharedKey("dev-1"));

  m->NoteSignsVersion2("dev-1");
  m->NoteSignsVersion2("nobody");
  EXPECT_TRUE(m->SigningKeyOf("dev-1")->signsVersion2);
  EXPECT_FALSE(m->SigningKeyOf("dev-2")->signsVersion2);
  EXPECT_FALSE(m->SigningKeyOf("nobody"));
  // Written only where true, after every key an older reader knows.
  for (const auto& d : DevicesFile()) {
    if (d["id"] == "dev-1") {
      EXPECT_EQ(std::prev(d.end()).key(), "signsVersion2");
      EXPECT_EQ(d["signsVersion2"], true);
    } else {
      EXPECT_FALSE(d.contains("signsVersion2"));
    }
  }

  auto reopened = Open();
  EXPECT_TRUE(reopened->SigningKeyOf("dev-1")->signsVersion2);
  EXPECT_FALSE(reopened->SigningKeyOf("dev-2")->signsVersion2);
  ASSERT_TRUE(Pair(*reopened, again, "dev-1"));
  EXPECT_TRUE(reopened->SigningKeyOf("dev-1")->signsVersion2);
  EXPECT_TRUE(Open()->SigningKeyOf("dev-1")->signsVersion2);
}

// A version 2 flag that could not be written still holds for this run when the table is read
// again after another process changed it, and the next write that succeeds stores it.
TEST_F(AuthManagerTest, Version2FlagNotYetSavedOutlivesAReload) {
  auto a = Open();
  const Client c1, c2;
  ASSERT_TRUE(Pair(*a, c1, "dev-1"));
  ASSERT_TRUE(Pair(*a, c2, "dev-2"));
  {
    FileSizeLimit full(16);
    a->NoteSignsVersion2("dev-1");
  }
  EXPECT_FALSE(DevicesFile()[0].contains("signsVersion2"));
  Open()->UpdateDeviceMeta("dev-2", "Tablet", DeviceMeta{});  // another instance's write
  EXPECT_TRUE(a->SigningKeyOf("dev-1")->signsVersion2);
  a->UpdateDeviceMeta("dev-2", "", DeviceMeta{});
  EXPECT_TRUE(Open()->SigningKeyOf("dev-1")->signsVersion2);
  EXPECT_EQ(Open()->ListDevices()[1].Name, "Tablet");
}

TEST_F(AuthManagerTest, UpdateDeviceMetaRules) {
  PairedDevice seed;
  seed.SharedKey = base::EncodeBase64URL(std::string(32, 'k'));
  seed.Meta.Brand = "Google";
  seed.Meta.Model = "Pixel 7";
  seed.Meta.ADBSerial = "SER123";
  struct Case {
    std::string id, stored, reported, want;
  };
  const Case cases[] = {
      {"a", "Android Phone", "Pixel 8", "Pixel 8"},
      {"b", "Quorvane Mobile", "Pixel 8", "Pixel 8"},
      {"c", "", "Pixel 8", "Pixel 8"},
      {"d", "Kitchen tablet", "Pixel 8", "Kitchen tablet"},
      {"e", "Android Phone", "", "Android Phone"},
      {"f", "android phone", "Pixel 8", "android phone"},
  };
  std::vector<PairedDevice> seeds;
  for (const Case& c : cases) {
    seed.ID = c.id;
    seed.Name = c.stored;
    seeds.push_back(seed);
  }
  WriteDevices(seeds);
  auto m = Open();

  DeviceMeta report;
  report.Model = "Pixel 8";    // replaces
  report.MAC = "aa:bb";        // fills
  report.ADBSerial = "OTHER";  // never taken
  const base::TimePoint before = base::Now();
  for (const Case& c : cases) m->UpdateDeviceMeta(c.id, c.reported, report);
  m->UpdateDeviceMeta("unknown", "Pixel 8", report);

  const auto list = m->ListDevices();
  ASSERT_EQ(list.size(), std::size(cases));
  for (const PairedDevice& d : list) {
    const Case& c = *std::find_if(std::begin(cases), std::end(cases),
                                  [&](const Case& x) { return x.id == d.ID; });
    EXPECT_EQ(d.Name, c.want) << c.id;
    EXPECT_EQ(d.Meta.Brand, "Google");  // empty report field keeps it
    EXPECT_EQ(d.Meta.Model, "Pixel 8");
    EXPECT_EQ(d.Meta.MAC, "aa:bb");
    EXPECT_EQ(d.Meta.ADBSerial, "SER123");
    EXPECT_GE(d.LastSeenAt, before);
  }
  // Persisted as reported, and nothing for the unknown id.
  const base::Json file = DevicesFile();
  EXPECT_EQ(file.size(), std::size(cases));
  EXPECT_EQ(file[0]["meta"]["model"], "Pixel 8");
}

TEST_F(AuthManagerTest, ListDevicesHidesKeysAndSharedKeyDecodes) {
  PairedDevice broken;
  broken.ID = "broken";
  broken.SharedKey = "not base64!";
  WriteDevices({broken});
  auto m = Open();
  const Client c1, c2;
  ASSERT_TRUE(Pair(*m, c1, "dev-1"));
  ASSERT_TRUE(Pair(*m, c2, "dev-2"));

  const auto list = m->ListDevices();
  ASSERT_EQ(list.size(), 3u);
  for (const PairedDevice& d : list) {
    EXPECT_EQ(d.SharedKey, "") << d.ID;
    EXPECT_FALSE(d.ID.empty());
  }
  EXPECT_EQ(m->SharedKey("dev-1")->size(), 32u);
  EXPECT_EQ(m->SharedKey("broken"), std::nullopt);
}

TEST_F(AuthManagerTest, RevokeRemovesOnlyKnownDevices) {
  auto m = Open();
  const Client client;
  ASSERT_TRUE(Pair(*m, client, "dev-1"));
  ASSERT_TRUE(m->SharedKey("dev-1"));  // settles after the write
  struct stat before{};
  ASSERT_EQ(::stat(Path("devices.json").c_str(), &before), 0);
  const std::string bytes = Read("devices.json");

  EXPECT_EQ(m->RevokeDevice("dev-2"), false);
  struct stat after{};
  ASSERT_EQ(::stat(Path("devices.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "file rewritten";
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(Read("devices.json"), bytes);

  EXPECT_EQ(m->RevokeDevice("dev-1"), true);
  EXPECT_EQ(m->SharedKey("dev-1"), std::nullopt);
  EXPECT_EQ(m->RevokeDevice("dev-1"), false);
  EXPECT_EQ(Read("devices.json"), "[]");
  EXPECT_TRUE(Open()->ListDevices().empty());
}

TEST_F(AuthManagerTest, BridgeKeyFileKeptOrReplaced) {
  auto valid = e2ee::GenerateKey();
  ASSERT_TRUE(valid.has_value());
  const std::string b64 = e2ee::PrivateKeyB64(*valid);

  // A usable key is kept byte for byte, whatever its layout.
  const std::string kept = "{ \"priv\": \"" + b64 + "\", \"note\": 1 }\n";
  Write("bridge_key.json", kept);
  EXPECT_EQ(Open()->PublicKeyB64(), e2ee::PublicKeyB64(*valid));
  EXPECT_EQ(Read("bridge_key.json"), kept);
  fs::remove(Path("bridge_key.json"));

  // Everything else is replaced by a new key, the old file moved aside, the new one 0600.
  const std::string unusable[] = {R"({"priv":""})", "not json", "[]", R"({"priv":"c2hvcnQ"})",
                                  R"({"priv":")" + b64 + R"(="})", R"({"priv":7})"};
  for (const std::string& old : unusable) {
    Write("bridge_key.json", old, 0644);
    auto m = Open();
    const std::string text = Read("bridge_key.json");
    auto json = base::ParseJson(text);
    ASSERT_TRUE(json.has_value()) << old;
    auto key = e2ee::ParsePrivateKey((*json)["priv"].get<std::string>());
    ASSERT_TRUE(key.has_value()) << old;
    EXPECT_EQ(e2ee::PublicKeyB64(*key), m->PublicKeyB64()) << old;
    EXPECT_EQ(text, R"({"priv":")" + e2ee::PrivateKeyB64(*key) + R"("})");
    EXPECT_EQ(Mode("bridge_key.json"), 0600u) << old;
    EXPECT_EQ(Aside("bridge_key.json"), std::vector<std::string>{old});
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("bridge_key.json.corrupt-", 0) == 0) fs::remove(e);
    }
  }
}

TEST_F(AuthManagerTest, UnusableDevicesFileIsMovedAsideBeforeAnyWrite) {
  const std::string cases[] = {
      "not json",
      R"({"id":"dev-1"})",
      R"([{"id":"dev-1","sharedKey":5}])",
      R"([{"id":"dev-1","pairedAt":"yesterday"}])",
  };
  const Client client;
  for (const std::string& bad : cases) {
    fs::remove_all(dir_);
    Write("devices.json", bad);
    auto m = Open();
    EXPECT_TRUE(m->ListDevices().empty()) << bad;
    EXPECT_EQ(m->SharedKey("dev-1"), std::nullopt);
    ASSERT_TRUE(Pair(*m, client, "dev-2"));
    EXPECT_EQ(DevicesFile().size(), 1u);
    EXPECT_EQ(Aside("devices.json"), std::vector<std::string>{bad});
  }

  // Unreadable: a directory in its place.
  fs::remove_all(dir_);
  fs::create_directories(Path("devices.json"));
  auto m = Open();
  EXPECT_TRUE(m->ListDevices().empty());
  ASSERT_TRUE(Pair(*m, client, "dev-2"));
  EXPECT_EQ(DevicesFile().size(), 1u);
  EXPECT_EQ(Aside("devices.json").size(), 1u);
}

TEST_F(AuthManagerTest, FilesAndFolderForcedOwnerOnly) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  PairedDevice d;
  d.ID = "old";
  WriteDevices({d});
  ::chmod(Path("devices.json").c_str(), 0644);
  Write("bridge_key.json", "{}", 0644);

  auto m = Open();
  EXPECT_EQ(Mode(""), 0700u);
  EXPECT_EQ(Mode("bridge_key.json"), 0600u);
  ASSERT_TRUE(Pair(*m, Client(), "dev-1"));
  EXPECT_EQ(Mode("devices.json"), 0600u);
  EXPECT_EQ(DevicesFile().size(), 2u);
}

TEST_F(AuthManagerTest, ChangesByAnotherInstanceAreSeen) {
  auto a = Open();
  const Client c1, c2, c3;
  ASSERT_TRUE(Pair(*a, c1, "dev-1"));
  ASSERT_TRUE(Pair(*a, c2, "dev-2"));
  ASSERT_TRUE(a->SharedKey("dev-1"));
  auto b = Open();

  // B revokes dev-1; A's next write reloads first and does not bring it back.
  ASSERT_EQ(b->RevokeDevice("dev-1"), true);
  a->UpdateDeviceMeta("dev-2", "Pixel 8", DeviceMeta{});
  EXPECT_EQ(a->SharedKey("dev-1"), std::nullopt);
  ASSERT_EQ(DevicesFile().size(), 1u);
  EXPECT_EQ(DevicesFile()[0]["id"], "dev-2");
  EXPECT_EQ(DevicesFile()[0]["name"], "Pixel 8");

  // B revokes dev-2 (after A's write) and pairs dev-3; A's SharedKey sees both.
  ASSERT_EQ(b->RevokeDevice("dev-2"), true);
  ASSERT_TRUE(Pair(*b, c3, "dev-3"));
  EXPECT_EQ(a->SharedKey("dev-2"), std::nullopt);
  EXPECT_EQ(a->SharedKey("dev-3"), *b->SharedKey("dev-3"));
  EXPECT_EQ(a->RevokeDevice("dev-2"), false);

  const auto fresh = Open()->ListDevices();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].ID, "dev-3");
}

TEST_F(AuthManagerTest, SecretsNeverLogged) {
  base::SetLogCapture(1000);
  Write("bridge_key.json", R"({"priv":"c2hvcnQ"})");
  Write("devices.json", R"([{"id":"x","sharedKey":"S3CRETS3CRET"})");  // cut short
  auto m = Open();
  const Client client;
  const std::string code = m->IssuePairCode(120s)->code;
  (void)m->CompletePairing("d", "n", client.Pub(), code, "bad");
  ASSERT_TRUE(m->CompletePairing("d", "n", client.Pub(), code, client.Proof(*m, "d", code)));
  const std::string log = base::CapturedLog();
  base::SetLogCapture(0);

  EXPECT_NE(log.find("moved aside"), std::string::npos) << log;
  const auto priv = base::ParseJson(Read("bridge_key.json"));
  for (const std::string& secret : {code, (*priv)["priv"].get<std::string>(),
                                    base::EncodeBase64URL(*m->SharedKey("d")),
                                    std::string("S3CRETS3CRET"), std::string("c2hvcnQ")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret in log: " << log;
  }
}

}  // namespace
}  // namespace quorvane::security
