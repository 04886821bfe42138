#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/engine/engine.h"
#include "sim/engine/tpm_client.h"

namespace sim {
namespace {

constexpr uint32_t kTpmRcValueParameter1 = 0x1C4;
constexpr uint32_t kTpmRcLocality = 0x907;

uint32_t Code(const std::vector<uint8_t>& response) {
  const std::optional<ResponseHeader> header = ParseResponseHeader(response);
  EXPECT_TRUE(header.has_value());
  return header ? header->code : 0xFFFFFFFFu;
}

// A fresh directory under the system's temporary directory, removed again.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tpm-engine-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// TPM2_PCR_Reset(pcr) with an empty password: PCR 17 may only be reset from
// locality 4.
std::vector<uint8_t> PcrReset(uint32_t pcr) {
  return {0x80,
          0x02,
          0x00,
          0x00,
          0x00,
          0x1B,
          0x00,
          0x00,
          0x01,
          0x3D,
          static_cast<uint8_t>(pcr >> 24),
          static_cast<uint8_t>(pcr >> 16),
          static_cast<uint8_t>(pcr >> 8),
          static_cast<uint8_t>(pcr),
          0x00,
          0x00,
          0x00,
          0x09,
          0x40,
          0x00,
          0x00,
          0x09,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00};
}

TEST(LibtpmsEngine, OneAtATimeAndRecreatable) {
  {
    std::unique_ptr<TpmEngine> first = MakeLibtpmsEngine();
    ASSERT_NE(first, nullptr);
    std::string error;
    EXPECT_EQ(MakeLibtpmsEngine(std::nullopt, &error), nullptr);
    EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    // The refused attempt leaves the live engine working.
    EXPECT_EQ(Code(first->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  }
  std::unique_ptr<TpmEngine> second = MakeLibtpmsEngine();
  ASSERT_NE(second, nullptr);
  // A new engine is a TPM after power-on, not the previous one still started.
  EXPECT_EQ(Code(second->Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)),
            kTpmRcInitialize);
  EXPECT_EQ(Code(second->Execute(BuildStartup(), 0)), kTpmRcSuccess);
}

TEST(LibtpmsEngine, StartupThenHierarchiesEnabled) {
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine();
  ASSERT_NE(engine, nullptr);
  std::string error;
  EXPECT_FALSE(QueryStartupClear(*engine, &error).has_value());
  EXPECT_NE(error.find("TPM_RC_INITIALIZE"), std::string::npos) << error;

  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcInitialize);
  const std::optional<StartupClearState> state = QueryStartupClear(*engine, &error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_TRUE(state->ph_enable);
  EXPECT_TRUE(state->sh_enable);
  EXPECT_TRUE(state->eh_enable);
  EXPECT_TRUE(state->ph_enable_nv);
}

TEST(LibtpmsEngine, PowerCycleNeedsStartupAgain) {
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  ASSERT_TRUE(QueryStartupClear(*engine).has_value());

  engine->PowerCycle();
  EXPECT_EQ(Code(engine->Execute(BuildGetCapability(kTpmCapTpmProperties, kTpmPtStartupClear, 1), 0)),
            kTpmRcInitialize);
  EXPECT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  EXPECT_TRUE(QueryStartupClear(*engine).has_value());
}

TEST(LibtpmsEngine, CommandsRunAtTheirLocality) {
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  EXPECT_EQ(Code(engine->Execute(PcrReset(17), 0)), kTpmRcLocality);
  EXPECT_EQ(Code(engine->Execute(PcrReset(17), 4)), kTpmRcSuccess);
}

TEST(LibtpmsEngine, SavedStateSurvivesInStateDirectory) {
  TempDir dir;
  {
    std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine(dir.path());
    ASSERT_NE(engine, nullptr);
    // Nothing saved yet: TPM_SU_STATE has nothing to resume.
    EXPECT_EQ(Code(engine->Execute(BuildStartup(kTpmSuState), 0)), kTpmRcValueParameter1);
    ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
    ASSERT_EQ(Code(engine->Execute(BuildShutdown(kTpmSuState), 0)), kTpmRcSuccess);
  }
  EXPECT_FALSE(std::filesystem::is_empty(dir.path()));
  {
    std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine(dir.path());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(Code(engine->Execute(BuildStartup(kTpmSuState), 0)), kTpmRcSuccess);
  }
  // Without the directory the next engine starts from factory state.
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(Code(engine->Execute(BuildStartup(kTpmSuState), 0)), kTpmRcValueParameter1);
}

TEST(LibtpmsEngine, SavedStateSurvivesPowerCycleInMemory) {
  std::unique_ptr<TpmEngine> engine = MakeLibtpmsEngine();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(Code(engine->Execute(BuildStartup(), 0)), kTpmRcSuccess);
  ASSERT_EQ(Code(engine->Execute(BuildShutdown(kTpmSuState), 0)), kTpmRcSuccess);
  engine->PowerCycle();
  EXPECT_EQ(Code(engine->Execute(BuildStartup(kTpmSuState), 0)), kTpmRcSuccess);
}

TEST(LibtpmsEngine, UnusableStateDirectoryIsReported) {
  TempDir dir;
  const std::string file = dir.path() + "/plain-file";
  { std::ofstream(file) << "x"; }
  std::string error;
  EXPECT_EQ(MakeLibtpmsEngine(file + "/state", &error), nullptr);
  EXPECT_NE(error.find("state directory"), std::string::npos) << error;
  // The failed attempt does not block the next engine.
  EXPECT_NE(MakeLibtpmsEngine(), nullptr);
}

}  // namespace
}  // namespace sim
