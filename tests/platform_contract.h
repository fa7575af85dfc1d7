// What every platform implementation must do as seen by a caller. The tests in
// platform_contract_test.cc run against each implementation; each test binary
// that compiles them defines the hooks below for its platform.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vz_platform.h"

namespace vz::test::contract {

// The implementation's own statuses for each kind of refusal.
struct Statuses {
  VZStatus bad_handle;
  VZStatus bad_origin;
  VZStatus not_writable;
  VZStatus bad_argument;
};

// Defined by the test binary.
Statuses PlatformStatuses();
void SetUpFiles();     // an empty place for files
void TearDownFiles();  // removes what SetUpFiles made
std::string PathOf(const std::string &name);

class PlatformContract : public ::testing::Test {
 protected:
  void SetUp() override { SetUpFiles(); }
  void TearDown() override { TearDownFiles(); }
};

// Helpers for the tests of each implementation too.
std::string Pattern(size_t size, uint32_t seed = 1);
void WriteAll(VZFile file, std::string_view bytes);
std::string ReadRest(VZFile file);
std::string ReadFileNamed(const std::string &name);
void MakeFile(const std::string &name, std::string_view bytes);

}  // namespace vz::test::contract
