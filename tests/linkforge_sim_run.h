// Runs build/bin/linkforge-sim as a user does, for the end-to-end tests.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

// The whole file, as bytes ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the tool with a shell-quoted argument string; stdout and stderr apart.
inline Outcome Sim(const std::string& args) {
  // Tests run in parallel processes: each keeps its own files.
  std::string err_file = ::testing::TempDir() + "/sim-stderr-" + std::to_string(getpid()) + ".txt";
  std::string cmd = std::string(LINKFORGE_SIM) + " " + args + " 2>" + err_file;
  FILE* p = popen(cmd.c_str(), "r");
  Outcome r{};
  if (p == nullptr) return {-1, "", "popen failed"};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int rc = pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.err = ReadFile(err_file);
  return r;
}
