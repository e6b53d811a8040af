// load_config reads the `.env` above the `utils` folder holding the library file. Each case
// installs a private copy of the library in a fresh project tree and calls that copy's
// load_config, so the build tree's own `.env` plays no part.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/testing/testing.h"

namespace {

namespace fs = std::filesystem;

fs::path built_library() { return testing_support::build_dir() / "utils" / "libenv_settings.so"; }

// The stream closes on return, so the file is complete before a case loads it. Binary mode passes
// a case's own \r\n through unchanged.
void write(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// A project tree: <root>/utils/libenv_settings.so, loaded from its own file.
class Project {
 public:
  Project() {
    // copy_file creates no folders, so utils must exist first.
    fs::create_directories(root() / "utils");
    fs::copy_file(built_library(), root() / "utils" / "libenv_settings.so");
  }
  ~Project() {
    // The destructor body runs before the members are destroyed, so the library is unloaded before
    // dir_ goes.
    if (handle_) dlclose(handle_);
  }
  fs::path root() const { return dir_.path() / "project"; }
  void env(const std::string& text) const { write(root() / ".env", text); }

  // Loads the library through path (default: its own file) and runs load_config.
  void load_config(const fs::path& through = {}) {
    // The library is loaded at the first call only; later calls reuse the handle and ignore
    // through.
    if (!handle_) {
      fs::path lib = through.empty() ? root() / "utils" / "libenv_settings.so" : through;
      // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a case. RTLD_LOCAL
      // keeps this copy's symbols from serving libraries loaded later.
      handle_ = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
      // A failed ASSERT returns from this helper only; the calling test goes on.
      ASSERT_NE(handle_, nullptr) << dlerror();
      // The mangled name of env_settings::load_config(). Looking it up through the handle reaches
      // the copy in this project tree.
      fn_ = reinterpret_cast<void (*)()>(dlsym(handle_, "_ZN12env_settings11load_configEv"));
      ASSERT_NE(fn_, nullptr) << dlerror();
    }
    fn_();
  }
  const testing_support::TempDir& dir() const { return dir_; }

 private:
  testing_support::TempDir dir_;
  void* handle_ = nullptr;
  void (*fn_)() = nullptr;
};

std::string get(const char* name) {
  const char* v = std::getenv(name);
  // The marker keeps an unset name apart from one set to empty text, which the EST_EMPTY check
  // relies on.
  return v ? v : "<unset>";
}

// The names are set or cleared before loading, because the environment belongs to the whole
// process and values left in it would decide the outcome.
TEST(LoadConfig, EnvironmentWinsAndLastAssignmentCounts) {
  ::setenv("EST_SET", "from-env", 1);
  ::setenv("EST_EMPTY", "", 1);
  ::unsetenv("EST_NEW");
  ::unsetenv("EST_TWICE");
  ::unsetenv("EST_QUOTED");
  ::unsetenv("EST_SINGLE");
  ::unsetenv("EST_EXPORTED");
  ::unsetenv("EST_COMMENT");
  ::unsetenv("EST_SPACES");
  Project p;
  // In the EST_SPACES line, trimming the whole line removes the \r and the trailing blanks, then
  // name and value are trimmed on their own. The last line has no '=' and is skipped.
  p.env(
      "# comment line\n"
      "\n"
      "EST_SET=from-file\n"
      "EST_EMPTY=from-file\n"
      "EST_NEW=new value\n"
      "EST_TWICE=first\n"
      "EST_TWICE=second\n"
      "EST_QUOTED=\"a # not a comment\"\n"
      "EST_SINGLE='p@ss:w/rd'\n"
      "export EST_EXPORTED=yes\n"
      "EST_COMMENT=value # trailing\n"
      "EST_SPACES =  padded  \r\n"
      "not an assignment\n");
  p.load_config();
  EXPECT_EQ(get("EST_SET"), "from-env");
  EXPECT_EQ(get("EST_EMPTY"), "");
  EXPECT_EQ(get("EST_NEW"), "new value");
  EXPECT_EQ(get("EST_TWICE"), "second");
  EXPECT_EQ(get("EST_QUOTED"), "a # not a comment");
  EXPECT_EQ(get("EST_SINGLE"), "p@ss:w/rd");
  EXPECT_EQ(get("EST_EXPORTED"), "yes");
  EXPECT_EQ(get("EST_COMMENT"), "value");
  EXPECT_EQ(get("EST_SPACES"), "padded");
}

TEST(LoadConfig, NoFileSetsNothing) {
  ::unsetenv("EST_NOFILE");
  Project p;
  // The helper's ASSERTs would not stop this test by themselves, so a failed load is caught here.
  EXPECT_NO_FATAL_FAILURE(p.load_config());
  EXPECT_EQ(get("EST_NOFILE"), "<unset>");
}

// Both calls run the same loaded copy on a rewritten file. EST_R1 is already in the environment by
// the second call and stays "one"; EST_R2 is not, so it is added.
TEST(LoadConfig, SecondCallOnlyAddsNewNames) {
  ::unsetenv("EST_R1");
  ::unsetenv("EST_R2");
  Project p;
  p.env("EST_R1=one\n");
  p.load_config();
  p.env("EST_R1=changed\nEST_R2=two\n");
  p.load_config();
  EXPECT_EQ(get("EST_R1"), "one");
  EXPECT_EQ(get("EST_R2"), "two");
}

TEST(LoadConfig, WorkingDirectoryPlaysNoPart) {
  ::unsetenv("EST_CWD");
  ::unsetenv("EST_LIB");
  Project p;
  p.env("EST_LIB=beside-the-library\n");
  fs::path elsewhere = p.dir().path() / "elsewhere";
  fs::create_directories(elsewhere);
  write(elsewhere / ".env", "EST_CWD=from-cwd\n");
  fs::path old = fs::current_path();
  fs::current_path(elsewhere);
  p.load_config();
  // The working directory is shared by the whole process, so it is put back for the cases that
  // follow.
  fs::current_path(old);
  EXPECT_EQ(get("EST_CWD"), "<unset>");
  EXPECT_EQ(get("EST_LIB"), "beside-the-library");
}

TEST(LoadConfig, SymbolicLinksAreFollowedFirst) {
  ::unsetenv("EST_WHERE");
  Project p;
  p.env("EST_WHERE=real\n");
  // <tmp>/linked/utils -> <root>/utils; <tmp>/linked/.env must not be read.
  fs::path linked = p.dir().path() / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(p.root() / "utils", linked / "utils");
  write(linked / ".env", "EST_WHERE=link\n");
  // The loader is given the path through the link. Without resolving it, two parent steps would
  // end in linked and read the wrong file.
  p.load_config(linked / "utils" / "libenv_settings.so");
  EXPECT_EQ(get("EST_WHERE"), "real");
}

TEST(LoadConfig, LinkedLibraryFileIsFollowed) {
  ::unsetenv("EST_FILELINK");
  Project p;
  p.env("EST_FILELINK=real\n");
  fs::path other = p.dir().path() / "other";
  fs::create_directories(other / "utils");
  // Here the folder is real and only the library file is a link, so resolving the folder alone
  // would still lead to other/.env.
  fs::create_symlink(p.root() / "utils" / "libenv_settings.so", other / "utils" / "libenv_settings.so");
  write(other / ".env", "EST_FILELINK=link\n");
  p.load_config(other / "utils" / "libenv_settings.so");
  EXPECT_EQ(get("EST_FILELINK"), "real");
}

TEST(LoadConfig, UnreadableFileIsAnError) {
  Project p;
  // Opening a directory for reading succeeds and the read then fails, so this case exercises the
  // error branch inside the read loop, not the one after open.
  fs::create_directories(p.root() / ".env");  // exists, cannot be read as a file
  void* h = dlopen((p.root() / "utils" / "libenv_settings.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  auto fn = reinterpret_cast<void (*)()>(dlsym(h, "_ZN12env_settings11load_configEv"));
  ASSERT_NE(fn, nullptr);
  // The exception is thrown inside the loaded library and matched by type here, so the library
  // must stay open until this line is done.
  EXPECT_THROW(fn(), std::runtime_error);
  dlclose(h);
}

}  // namespace
