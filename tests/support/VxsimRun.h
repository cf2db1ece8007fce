// SPDX-License-Identifier: BSD-2-Clause-Patent
// Running the vxsim binary from a test: each test's files live in a folder of
// its own under one folder of this run (so that runs and test cases side by
// side never share a file name), and vxsim's standard output and error go to
// files there, so that neither pipe fills.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vxtest {

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

class ScratchRoot : public ::testing::Environment {
 public:
  static std::string& Path() {
    static std::string path;
    return path;
  }
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/vxsim_run.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
    Path() = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(Path()); }
};
[[maybe_unused]] inline const ::testing::Environment* const kScratchRoot =
    ::testing::AddGlobalTestEnvironment(new ScratchRoot);

// The folder of the test that runs now (created on first use).
inline std::string TestDir() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "outside";
  for (char& c : name)
    if (c == '/') c = '_';
  const std::string dir = ScratchRoot::Path() + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = TestDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Runs vxsim (VXSIM_PATH) with args and returns its exit status and output.
inline Outcome Vxsim(const std::vector<std::string>& args) {
  const std::string dir = TestDir();
  const std::string outPath = dir + "/vxsim.out", errPath = dir + "/vxsim.err";
  Outcome run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(VXSIM_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VXSIM_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const int out = open(outPath.c_str(), O_RDONLY), err = open(errPath.c_str(), O_RDONLY);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  close(out);
  close(err);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return run;
}

}  // namespace vxtest
