// Dictionaries of the fuzz targets (fuzz/dictionaries/<target>.dict): the
// module's own vocabulary, taken from its headers, so that no value is
// typed twice: TPM response tags, codes and the sizes the transports bound,
// the register values their waits and tests turn on, the router, locality
// and log GUIDs, HOB types and lengths, log header values and record ids.
//
// Each entry is written in the byte order in which its target reads it: the
// raw bytes of a response are big-endian, as on the bus; a value the target
// takes through libFuzzer's FuzzedDataProvider (from the end of the input,
// the last byte most significant) or through its own little-endian reader
// (hob_list_fuzzer) is little-endian. A target gets only the groups its
// input can carry.
//
// Dictionaries.MatchTheModule fails when a committed dictionary is not what
// the module's constants give now, or when a fuzz target has none; write
// them anew with
//   TPMPEI_DICTIONARY_DIR=fuzz/dictionaries build/<dir>/tests/fuzz/fuzz_dictionaries_test
//     --gtest_also_run_disabled_tests --gtest_filter='Dictionaries.DISABLED_Write'
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/lockdown_commands.h"
#include "crbonly/crbonly.h"
#include "dtpm/discrete.h"
#include "perf/perf_log.h"
#include "platform/pi.h"
#include "platform/tpm20.h"
#include "platform/tpm_registers.h"
#include "router/router.h"
#include "tpmpei/formats.h"

namespace {

struct Entry {
  std::string name;
  std::vector<uint8_t> bytes;
};

struct Group {
  std::string comment;
  std::vector<Entry> entries;
};

std::vector<uint8_t> BigEndian(uint64_t value, int width) {
  std::vector<uint8_t> bytes;
  for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

std::vector<uint8_t> LittleEndian(uint64_t value, int width) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

std::vector<uint8_t> GuidBytes(const EFI_GUID& guid) {
  std::vector<uint8_t> bytes = LittleEndian(guid.Data1, 4);
  for (uint16_t half : {guid.Data2, guid.Data3}) {
    const std::vector<uint8_t> b = LittleEndian(half, 2);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  bytes.insert(bytes.end(), guid.Data4, guid.Data4 + 8);
  return bytes;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> bytes;
  for (const std::vector<uint8_t>& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// --- the vocabulary

// The response header's fields and the sizes the module bounds responses
// by (each with the value one past it), in one byte order.
std::vector<Entry> ResponseFields(std::vector<uint8_t> (*encode)(uint64_t, int), const std::string& suffix) {
  struct Field {
    const char* name;
    uint32_t value;
    int width;
  };
  const Field fields[] = {
      {"tag_no_sessions", TPM_ST_NO_SESSIONS, 2},
      {"tag_sessions", TPM_ST_SESSIONS, 2},
      {"tag_rsp_command", TPM_ST_RSP_COMMAND, 2},
      {"rc_initialize", TPM_RC_INITIALIZE, 4},
      {"size_header", TPM_RESPONSE_HEADER_SIZE, 4},
      {"size_header_less_one", TPM_RESPONSE_HEADER_SIZE - 1, 4},
      {"size_hierarchy_control_response", HierarchyControlResponseSize, 4},
      {"size_hierarchy_control_response_plus_one", HierarchyControlResponseSize + 1, 4},
      {"size_data_buffer", TPM_CRB_DATA_BUFFER_SIZE, 4},
      {"size_data_buffer_plus_one", TPM_CRB_DATA_BUFFER_SIZE + 1, 4},
  };
  std::vector<Entry> entries;
  for (const Field& f : fields) entries.push_back({f.name + suffix, encode(f.value, f.width)});
  return entries;
}

// As the TPM puts them on the bus, and whole headers.
Group RawResponses() {
  const auto header = [](uint16_t tag, uint32_t size, uint32_t code) {
    return Concat({BigEndian(tag, 2), BigEndian(size, 4), BigEndian(code, 4)});
  };
  Group group{"TPM response headers and their fields, as raw response bytes (big-endian)",
              ResponseFields(BigEndian, "")};
  group.entries.push_back({"header_success", header(TPM_ST_NO_SESSIONS, TPM_RESPONSE_HEADER_SIZE, TPM_RC_SUCCESS)});
  group.entries.push_back(
      {"header_initialize", header(TPM_ST_NO_SESSIONS, TPM_RESPONSE_HEADER_SIZE, TPM_RC_INITIALIZE)});
  group.entries.push_back({"header_rsp_command", header(TPM_ST_RSP_COMMAND, TPM_RESPONSE_HEADER_SIZE, TPM_RC_SUCCESS)});
  return group;
}

// Where the target draws them as integers.
Group ResponseIntegers() {
  return {"TPM response header fields, as the target draws them (little-endian integers)",
          ResponseFields(LittleEndian, "_le")};
}

// FIFO register words: TPM_ACCESS, and TPM_STS with its burst count in the
// next two bytes (one word of the scripted TPM).
Group FifoRegisters() {
  constexpr uint32_t kResponseReady = TPM_STS_VALID | TPM_STS_DATA_AVAILABLE;
  const auto with_burst = [](uint32_t status, uint32_t burst) { return status | burst << 8; };
  return {
      "FIFO register values the waits and tests turn on (32-bit words, little-endian)",
      {
          {"access_valid_active", LittleEndian(TPM_ACCESS_VALID | TPM_ACCESS_ACTIVE_LOCALITY, 4)},
          {"access_valid", LittleEndian(TPM_ACCESS_VALID, 4)},
          {"no_device_byte", LittleEndian(NoDeviceByte, 4)},
          {"sts_valid", LittleEndian(TPM_STS_VALID, 4)},
          {"sts_valid_expect", LittleEndian(TPM_STS_VALID | TPM_STS_EXPECT, 4)},
          {"sts_command_ready_burst_one", LittleEndian(with_burst(TPM_STS_COMMAND_READY, 1), 4)},
          {"sts_response_ready", LittleEndian(kResponseReady, 4)},
          {"sts_response_ready_burst_one", LittleEndian(with_burst(kResponseReady, 1), 4)},
          {"sts_response_ready_burst_header", LittleEndian(with_burst(kResponseReady, TPM_RESPONSE_HEADER_SIZE), 4)},
          {"sts_valid_burst_data_buffer", LittleEndian(with_burst(TPM_STS_VALID, TPM_CRB_DATA_BUFFER_SIZE), 4)},
      }};
}

// CRB register words, of the discrete CRB and the CRB-only TPM.
Group CrbRegisters() {
  constexpr uint32_t kLowestOtherLocality = TPM_LOC_STATE_ACTIVE_LOCALITY & (~TPM_LOC_STATE_ACTIVE_LOCALITY + 1);
  return {"CRB register values the waits and tests turn on (32-bit words, little-endian)",
          {
              {"loc_state_valid_assigned", LittleEndian(TPM_LOC_STATE_VALID | TPM_LOC_STATE_ASSIGNED, 4)},
              {"loc_state_valid", LittleEndian(TPM_LOC_STATE_VALID, 4)},
              {"loc_state_other_locality",
               LittleEndian(TPM_LOC_STATE_VALID | TPM_LOC_STATE_ASSIGNED | kLowestOtherLocality, 4)},
              {"loc_sts_granted", LittleEndian(TPM_LOC_STS_GRANTED, 4)},
              {"ctrl_req_go_idle", LittleEndian(TPM_CRB_CTRL_REQ_GO_IDLE, 4)},
              {"ctrl_sts_idle", LittleEndian(TPM_CRB_CTRL_STS_IDLE, 4)},
              {"ctrl_sts_error", LittleEndian(TPM_CRB_CTRL_STS_ERROR, 4)},
              {"ctrl_start_cmd", LittleEndian(TPM_CRB_CTRL_START_CMD, 4)},
              {"no_device_byte", LittleEndian(NoDeviceByte, 4)},
          }};
}

// A LocalityStateHob's recorded value: what TPM_LOC_STATE read.
Group LocalityStates() {
  return {"recorded locality states (LocalityStateHob data, little-endian)",
          {
              {"recorded_valid_assigned", LittleEndian(TPM_LOC_STATE_VALID | TPM_LOC_STATE_ASSIGNED, 4)},
              {"recorded_valid", LittleEndian(TPM_LOC_STATE_VALID, 4)},
          }};
}

Group Guids() {
  return {"GUIDs of the router, locality and log HOBs and of the devices",
          {
              {"guid_active_device_hob", GuidBytes(ActiveDeviceHobGuid)},
              {"guid_candidate_device_hob", GuidBytes(CandidateDeviceHobGuid)},
              {"guid_pending_selection_hob", GuidBytes(PendingSelectionHobGuid)},
              {"guid_locality_state_hob", GuidBytes(LocalityStateHobGuid)},
              {"guid_performance_log_hob", GuidBytes(PerformanceLogHobGuid)},
              {"guid_discrete_tpm", GuidBytes(DiscreteTpmGuid)},
              {"guid_crb_only_tpm", GuidBytes(CrbOnlyTpmGuid)},
              {"guid_module", GuidBytes(ModuleGuid)},
          }};
}

Group HobFields() {
  const uint32_t log_hob_length = GUID_HOB_DATA_OFFSET + PerformanceLogDataSize;
  const uint32_t log_header_hob_length = GUID_HOB_DATA_OFFSET + sizeof(LogHeader);
  const auto guid_hob = [](uint32_t length, const EFI_GUID& name) {
    return Concat(
        {LittleEndian(EFI_HOB_TYPE_GUID_EXTENSION, 2), LittleEndian(length, 2), LittleEndian(0, 4), GuidBytes(name)});
  };
  return {"HOB types, lengths and GUID HOB headers (little-endian)",
          {
              {"hob_type_handoff", LittleEndian(EFI_HOB_TYPE_HANDOFF, 2)},
              {"hob_type_guid_extension", LittleEndian(EFI_HOB_TYPE_GUID_EXTENSION, 2)},
              {"hob_type_end_of_list", LittleEndian(EFI_HOB_TYPE_END_OF_HOB_LIST, 2)},
              {"hob_length_guid_header", LittleEndian(GUID_HOB_DATA_OFFSET, 2)},
              {"hob_length_pending_selection", LittleEndian(PendingSelectionHobLength, 2)},
              {"hob_length_device", LittleEndian(ActiveDeviceHobLength, 2)},
              {"hob_length_locality_state", LittleEndian(TPMPEI_LOCALITY_STATE_HOB_MIN_LENGTH, 2)},
              {"hob_length_log_header", LittleEndian(log_header_hob_length, 2)},
              {"hob_length_log", LittleEndian(log_hob_length, 2)},
              {"hob_pending_selection", guid_hob(PendingSelectionHobLength, PendingSelectionHobGuid)},
              {"hob_active_device", guid_hob(ActiveDeviceHobLength, ActiveDeviceHobGuid)},
              {"hob_candidate_device", guid_hob(CandidateDeviceHobLength, CandidateDeviceHobGuid)},
              {"hob_locality_state", guid_hob(TPMPEI_LOCALITY_STATE_HOB_MIN_LENGTH, LocalityStateHobGuid)},
              {"hob_performance_log", guid_hob(log_hob_length, PerformanceLogHobGuid)},
          }};
}

// A log header's UsedBytes on either side of the room test, and the ids and
// record type of the records.
Group LogValues() {
  const uint32_t last_slot = PerformanceLogRecordAreaSize - PerformanceLogSlotRoom;
  return {"performance log header values, record type and measurement ids (little-endian)",
          {
              {"used_bytes_one_record", LittleEndian(sizeof(StringEventRecord), 4)},
              {"used_bytes_last_slot", LittleEndian(last_slot, 4)},
              {"used_bytes_past_last_slot", LittleEndian(last_slot + 1, 4)},
              {"used_bytes_record_area", LittleEndian(PerformanceLogRecordAreaSize, 4)},
              {"record_type_string_event", LittleEndian(STRING_EVENT_RECORD_TYPE, 2)},
              {"id_crb_only_start", LittleEndian(CrbOnlyMarkStart, 2)},
              {"id_crb_only_success", LittleEndian(CrbOnlyMarkSuccess, 2)},
              {"id_crb_only_bad_arguments", LittleEndian(CrbOnlyMarkBadArguments, 2)},
              {"id_crb_only_send_failed", LittleEndian(CrbOnlyMarkSendFailed, 2)},
              {"id_crb_only_receive_failed", LittleEndian(CrbOnlyMarkReceiveFailed, 2)},
          }};
}

// What each target's input can carry (see each target's header comment).
std::map<std::string, std::vector<Group>> Dictionaries() {
  return {
      // Raw responses and headers drawn as integers; a LocalityStateHob.
      {"lockdown_fuzzer", {RawResponses(), ResponseIntegers(), LocalityStates()}},
      // Register scripts and a response image drawn as integers.
      {"discrete_fuzzer", {ResponseIntegers(), FifoRegisters(), CrbRegisters()}},
      {"crbonly_fuzzer", {ResponseIntegers(), CrbRegisters(), LocalityStates()}},
      // Raw responses, or a tag and size drawn as integers.
      {"models_fuzzer", {RawResponses(), ResponseIntegers()}},
      // Existing log HOBs' headers and the calls' ids.
      {"perf_log_fuzzer", {LogValues()}},
      // Raw HOBs read from the front; after them the hardware's faults, drawn
      // as in the lockdown target (raw responses, headers as integers).
      {"hob_list_fuzzer", {HobFields(), Guids(), LogValues(), LocalityStates(), RawResponses(), ResponseIntegers()}},
  };
}

// --- the file format: libFuzzer's (name="\xNN..." lines, # comments)

std::string Text(const std::string& target, const std::vector<Group>& groups) {
  std::ostringstream out;
  out << "# " << target << ": the module's own vocabulary, written from its headers by\n"
      << "# tests/fuzz/dictionaries_test.cpp; do not edit (fuzz/README.md, Dictionaries).\n";
  std::set<std::vector<uint8_t>> written;
  for (const Group& group : groups) {
    out << "\n# " << group.comment << "\n";
    for (const Entry& entry : group.entries) {
      // libFuzzer takes at most 64 bytes a word.
      if (entry.bytes.size() > 64) ADD_FAILURE() << entry.name << " is longer than a dictionary word";
      // An entry of zeros teaches nothing the mutations do not try anyway,
      // and one value is given once.
      bool all_zero = true;
      for (uint8_t b : entry.bytes) all_zero &= b == 0;
      if (all_zero || !written.insert(entry.bytes).second) continue;
      out << entry.name << "=\"";
      for (uint8_t b : entry.bytes) {
        char hex[5];
        std::snprintf(hex, sizeof(hex), "\\x%02X", b);
        out << hex;
      }
      out << "\"\n";
    }
  }
  return out.str();
}

const std::filesystem::path kSourceDir = TPMPEI_SOURCE_DIR;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Dictionaries, MatchTheModule) {
  const std::map<std::string, std::vector<Group>> dictionaries = Dictionaries();
  // Every fuzz target has one.
  std::set<std::string> targets;
  for (const auto& file : std::filesystem::directory_iterator(kSourceDir / "fuzz")) {
    const std::string name = file.path().filename().string();
    const std::string suffix = "_fuzzer.cpp";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      targets.insert(name.substr(0, name.size() - 4));
    }
  }
  ASSERT_FALSE(targets.empty());
  for (const std::string& target : targets) EXPECT_EQ(dictionaries.count(target), 1u) << target << " has none";
  for (const auto& [target, groups] : dictionaries) {
    EXPECT_EQ(targets.count(target), 1u) << "a dictionary for no target: " << target;
    const std::filesystem::path file = kSourceDir / "fuzz" / "dictionaries" / (target + ".dict");
    EXPECT_EQ(ReadFile(file), Text(target, groups))
        << file << " is not what the module's constants give now; write the dictionaries anew "
        << "(see this file's header)";
  }
}

TEST(Dictionaries, DISABLED_Write) {
  const char* dir = std::getenv("TPMPEI_DICTIONARY_DIR");
  ASSERT_NE(dir, nullptr) << "set TPMPEI_DICTIONARY_DIR (fuzz/dictionaries)";
  std::filesystem::create_directories(dir);
  for (const auto& [target, groups] : Dictionaries()) {
    std::ofstream out(std::filesystem::path(dir) / (target + ".dict"), std::ios::binary);
    out << Text(target, groups);
    ASSERT_TRUE(out.good()) << target;
  }
}

}  // namespace
