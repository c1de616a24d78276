// A configuration whose data and workspace folders are temporary, and a memory folder in it.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {

// Publishes a configuration that points into a temporary folder before each test and puts the
// previous one back afterwards. The note helpers work under root_, which SetUp gives a memory
// folder.
class MemoryFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.dataDir = dir_.file("data");
    c.workspaceDir = dir_.file("ws");
    c.anthropicKey = "sk-configured-secret-value";
    publishConfig(c);
    std::filesystem::create_directories(root_ + "/memory");
  }
  void TearDown() override { publishConfig(saved_); }

  void note(const std::string& rel, const std::string& text) { writeTestFile(root_ + "/" + rel, text); }
  std::string noteText(const std::string& rel) { return readTestFile(root_ + "/" + rel); }

  Config saved_;
  TempDir dir_;
  // Must stay declared after dir_, because members are initialised in declaration order and this
  // path is built from it.
  std::string root_ = dir_.file("root");
};

}  // namespace kelto::testing
