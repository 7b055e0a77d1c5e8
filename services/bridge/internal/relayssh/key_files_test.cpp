// Key files made by the real ssh-keygen: reading, fingerprints, generation, refusal to replace.

#include "relayssh/key_files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "relayssh/relayssh_testing.h"
#include "testing/temp_dir.h"

namespace quorvane::relayssh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::ReadText;
using testutil::RunTool;

// "256 SHA256:abc comment (ED25519)" -> "SHA256:abc".
std::string keygenFingerprint(const std::string& path) {
  const auto fields = base::Split(RunTool({"ssh-keygen", "-l", "-E", "sha256", "-f", path}), ' ');
  return fields.size() > 1 ? fields[1] : "";
}

// "type base64" of a public key line.
std::string typeAndKey(const std::string& line) {
  const auto f = base::Split(std::string(base::TrimSpace(line)), ' ');
  return f.size() >= 2 ? f[0] + " " + f[1] : line;
}

int modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

TEST(KeyFiles, ReadsEveryKindAsSshKeygenDoes) {
  const testing::TempDir tmp("qv-relayssh-kinds");
  const std::string dir = tmp.path();
  struct Case {
    const char* name;
    std::vector<std::string> keygenArgs;
    bool passphrase;
  } cases[] = {
      {"rsa", {"-t", "rsa", "-b", "2048"}, false},
      {"ecdsa", {"-t", "ecdsa", "-b", "256"}, false},
      {"ed25519", {"-t", "ed25519"}, false},
      {"ed25519-pass", {"-t", "ed25519", "-N", "secret-phrase"}, true},
      {"rsa-pem-pass", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "secret-phrase"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = dir + "/" + c.name;
    std::vector<std::string> argv{"ssh-keygen", "-q", "-C", std::string("fixture-") + c.name,
                                  "-f", key};
    argv.insert(argv.end(), c.keygenArgs.begin(), c.keygenArgs.end());
    if (!c.passphrase) argv.insert(argv.end(), {"-N", ""});
    RunTool(argv);
    const std::string pubLine(base::TrimSpace(ReadText(key + ".pub")));
    const std::string fp = keygenFingerprint(key + ".pub");
    ASSERT_THAT(fp, StartsWith("SHA256:"));

    // With the .pub file: its line as written, comment included.
    KeyInfo info = readLocalSSHPubKey(key);
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.pubLine, pubLine);
    EXPECT_EQ(info.fingerprint, fp);
    EXPECT_EQ(info.privateKey, key);
    EXPECT_EQ(info.publicKey, key + ".pub");

    // Without it: derived from an unencrypted private key (no comment); a pass-phrase key is
    // not found, and nobody is asked for its phrase.
    fs::remove(key + ".pub");
    info = readLocalSSHPubKey(key);
    auto signer = loadSSHKeySigner(key);
    if (c.passphrase) {
      EXPECT_FALSE(info.found);
      EXPECT_EQ(info.pubLine, "");
      EXPECT_EQ(info.privateKey, key);
      ASSERT_FALSE(signer);
      EXPECT_THAT(signer.error().Message(),
                  StartsWith("解析私钥失败（不支持带口令加密的私钥，请使用无口令专钥）："));
      EXPECT_THAT(signer.error().Message(), HasSubstr("passphrase protected"));
    } else {
      EXPECT_TRUE(info.found);
      EXPECT_EQ(info.pubLine, typeAndKey(pubLine));
      EXPECT_EQ(info.fingerprint, fp);
      EXPECT_TRUE(signer) << signer.error().Message();
    }
  }
}

TEST(KeyFiles, AnUnparsablePubFileFallsBackToThePrivateKey) {
  const testing::TempDir tmp("qv-relayssh-badpub");
  const std::string dir = tmp.path();
  const std::string key = dir + "/id";
  RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
  const std::string good(base::TrimSpace(ReadText(key + ".pub")));
  const std::vector<std::string> bads{"garbage", "ssh-ed25519 !!notbase64!!",
                                      "ssh-rsa " + base::Split(good, ' ')[1]};
  for (const std::string& bad : bads) {
    testutil::WriteText(key + ".pub", bad + "\n", 0644);
    const KeyInfo info = readLocalSSHPubKey(key);
    EXPECT_TRUE(info.found) << bad;
    EXPECT_EQ(info.pubLine, typeAndKey(good)) << bad;
  }
}

TEST(KeyFiles, MissingKeysAndUnreadablePathsAreNotFound) {
  const testing::TempDir tmp("qv-relayssh-missing");
  const std::string dir = tmp.path();
  const KeyInfo info = readLocalSSHPubKey(dir + "/none");
  EXPECT_FALSE(info.found);
  EXPECT_EQ(info.privateKey, dir + "/none");
  EXPECT_EQ(info.publicKey, dir + "/none.pub");
  EXPECT_FALSE(readLocalSSHPubKey(dir).found);  // a folder
  auto signer = loadSSHKeySigner(dir + "/none");
  ASSERT_FALSE(signer);
  EXPECT_THAT(signer.error().Message(), StartsWith("无法读取私钥 " + dir + "/none："));
}

TEST(KeyFiles, ExpandsTheHomeFolderOnly) {
  const std::string& home = testutil::Home();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", home},
      {" ~/keys/id ", home + "/keys/id"},
      {"~\\keys\\id", home + "/keys\\id"},
      {"~bob/.ssh/id", "~bob/.ssh/id"},
      {"  /abs/key\t", "/abs/key"},
      {"relative/key", "relative/key"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expandHomePath(c.in), c.want) << c.in;
}

TEST(KeyFiles, GeneratesAnEd25519PairThatSshKeygenAccepts) {
  const std::string key = expandHomePath("~/gen-" + std::to_string(::getpid()) + "/sub/id_new");
  auto made = generateLocalEd25519Key("~/gen-" + std::to_string(::getpid()) + "/sub/id_new");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->privateKey, key);
  EXPECT_EQ(made->publicKey, key + ".pub");
  EXPECT_EQ(modeOf(key), 0600);
  EXPECT_EQ(modeOf(key + ".pub"), 0644);
  EXPECT_EQ(modeOf(fs::path(key).parent_path().string()), 0700);

  // One line, "ssh-ed25519 <key> quorvane\n"; ssh-keygen derives the same key and fingerprint
  // from the private file and finds its comment there.
  const std::string pubText = ReadText(key + ".pub");
  EXPECT_EQ(pubText, made->pubLine + "\n");
  EXPECT_THAT(made->pubLine, StartsWith("ssh-ed25519 "));
  EXPECT_TRUE(base::EndsWith(made->pubLine, " quorvane"));
  const std::string derived = RunTool({"ssh-keygen", "-y", "-f", key});
  EXPECT_EQ(typeAndKey(derived), typeAndKey(made->pubLine));
  fs::remove(key + ".pub");  // so that ssh-keygen reads the private file's own comment
  const std::string listed = RunTool({"ssh-keygen", "-l", "-E", "sha256", "-f", key});
  EXPECT_THAT(listed, HasSubstr(made->fingerprint + " quorvane-relay (ED25519)"));
  EXPECT_TRUE(loadSSHKeySigner(key));
  testutil::WriteText(key + ".pub", pubText, 0644);

  // A second call makes nothing and gives the same key.
  const std::string privText = ReadText(key);
  auto again = generateLocalEd25519Key(key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pubLine, made->pubLine);
  EXPECT_EQ(again->fingerprint, made->fingerprint);
  EXPECT_EQ(ReadText(key), privText);
}

TEST(KeyFiles, NeverReplacesAKeyItCannotRead) {
  const testing::TempDir tmp("qv-relayssh-keep");
  const std::string dir = tmp.path();
  const std::string key = dir + "/id_locked";
  RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "phrase", "-f", key});
  fs::remove(key + ".pub");
  const std::string before = ReadText(key);
  auto made = generateLocalEd25519Key(key);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().Message(), HasSubstr("已拒绝覆盖"));
  EXPECT_EQ(ReadText(key), before);
  EXPECT_FALSE(fs::exists(key + ".pub"));

  testutil::WriteText(dir + "/junk", "not a key", 0600);
  EXPECT_FALSE(generateLocalEd25519Key(dir + "/junk"));
  EXPECT_EQ(ReadText(dir + "/junk"), "not a key");

  // A ".pub" file (or a link by that name) without its private key belongs to something else.
  testutil::WriteText(dir + "/id_other.pub", "someone else's line\n", 0644);
  fs::create_symlink(dir + "/nowhere", dir + "/id_link.pub");
  for (const std::string name : {"id_other", "id_link"}) {
    SCOPED_TRACE(name);
    auto refused = generateLocalEd25519Key(dir + "/" + name);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), HasSubstr(dir + "/" + name + ".pub"));
    EXPECT_THAT(refused.error().Message(), HasSubstr("已拒绝覆盖"));
    EXPECT_FALSE(fs::exists(dir + "/" + name));
  }
  EXPECT_EQ(ReadText(dir + "/id_other.pub"), "someone else's line\n");
  EXPECT_TRUE(fs::is_symlink(dir + "/id_link.pub"));
  EXPECT_FALSE(fs::exists(dir + "/nowhere"));
}

TEST(KeyFiles, DefaultsReadTheFirstExistingKeyButGenerateEd25519) {
  const std::string ssh = testutil::Home() + "/.ssh";
  fs::remove_all(ssh);
  EXPECT_EQ(detectDefaultSSHPrivateKey(), ssh + "/id_ed25519");
  fs::create_directories(ssh);
  RunTool({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", ssh + "/id_rsa"});
  EXPECT_EQ(detectDefaultSSHPrivateKey(), ssh + "/id_rsa");
  const KeyInfo read = readLocalSSHPubKey("");
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.privateKey, ssh + "/id_rsa");
  EXPECT_EQ(read.fingerprint, keygenFingerprint(ssh + "/id_rsa.pub"));

  auto made = generateLocalEd25519Key("");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->privateKey, ssh + "/id_ed25519");
  EXPECT_EQ(detectDefaultSSHPrivateKey(), ssh + "/id_ed25519");
  fs::remove_all(ssh);
}

}  // namespace
}  // namespace quorvane::relayssh
