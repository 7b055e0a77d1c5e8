#pragma once
// Temporary folders of the tests.

#include <string>
#include <string_view>

namespace quorvane::testing {

// The folder that tests make their temporary folders in: TEST_TMPDIR when set (a test that
// must stay out of the system's temporary folder points it elsewhere), else TMPDIR, else /tmp.
std::string TempBase();

// Makes a fresh folder <TempBase()>/<prefix>-XXXXXX and returns its path ("" when it could not
// be made). Nothing removes it: its maker does, or holds a TempDir instead.
std::string MakeTempDir(std::string_view prefix);

// A fresh folder made by MakeTempDir, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  // <path>/<rel>.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// A TempDir that is also $HOME from its making on: a test binary's own home, held in a static
// object so that it goes when the binary exits.
class TempHome : public TempDir {
 public:
  explicit TempHome(std::string_view prefix);
};

}  // namespace quorvane::testing
