#include "sim/models/tpm_model.h"

#include <utility>

namespace sim {

namespace {

// TPM_ST_NO_SESSIONS, size 10, TPM_RC_CANCELED: what a TPM answers for a
// command it gave up on. (The models are built without the engines' client
// for the fuzz targets, so not sim::BuildBareResponse.)
std::vector<uint8_t> CanceledResponse() {
  return {0x80,
          0x01,
          0x00,
          0x00,
          0x00,
          0x0A,
          static_cast<uint8_t>(kTpmRcCanceled >> 24),
          static_cast<uint8_t>(kTpmRcCanceled >> 16),
          static_cast<uint8_t>(kTpmRcCanceled >> 8),
          static_cast<uint8_t>(kTpmRcCanceled)};
}

}  // namespace

ResponseOverride ReplaceResponse(std::vector<uint8_t> bytes) {
  return [bytes = std::move(bytes)](std::span<const uint8_t>, std::vector<uint8_t>) { return bytes; };
}

TpmModel::TpmModel(Machine& machine, TpmEngine& engine, TpmModelConfig config)
    : machine_(machine), engine_(engine), config_(std::move(config)) {}

// A model that goes away must not stay on the bus as a dangling device.
TpmModel::~TpmModel() { machine_.Unmap(this); }

void TpmModel::PowerCycle() {
  engine_.PowerCycle();
  engine_cancel_ = false;
  ResetRegisters();
}

size_t TpmModel::StartCommand(std::span<const uint8_t> command, uint8_t locality) {
  // A cancel belongs to the command it was raised for; the next one starts
  // with the line released.
  SetEngineCancel(false);
  const uint64_t start_ns = Now();
  CommandTreatment treatment;
  if (config_.command_hook) treatment = config_.command_hook(command);
  std::vector<uint8_t> response;
  if (treatment.answer) {
    response = std::move(*treatment.answer);
  } else {
    response = engine_.Execute(command, locality);
    if (config_.response_override) response = config_.response_override(command, std::move(response));
  }
  if (config_.keep_command_log || log_.empty()) {
    log_.emplace_back();
  } else {
    log_.resize(1);
  }
  TpmCommandRecord& record = log_.back();
  record.command.assign(command.begin(), command.end());
  record.response = std::move(response);
  record.locality = locality;
  record.start_ns = start_ns;
  record.complete_ns = start_ns + treatment.execution_ns.value_or(config_.execution_ns);
  record.cancelled = false;
  return log_.size() - 1;
}

void TpmModel::CancelCommand(size_t index) {
  if (index >= log_.size()) return;
  TpmCommandRecord& record = log_[index];
  if (!config_.cancel_too_late) {
    record.response = CanceledResponse();
    record.cancelled = true;
  }
  record.complete_ns = Now() + config_.cancel_ns;
  SetEngineCancel(true);
}

void TpmModel::SetEngineCancel(bool asserted) {
  if (engine_cancel_ == asserted) return;
  engine_cancel_ = asserted;
  engine_.SetCancel(asserted);
}

void TpmModel::ProtocolError(std::string what) { errors_.push_back(std::move(what)); }

void TpmModel::Awaited::ApplyLateness() {
  const auto it = model_.config_.lateness.find(signal_);
  if (it == model_.config_.lateness.end()) return;
  const Lateness& late = it->second;
  if (occasions_ <= late.skip) return;
  if (late.times != 0 && occasions_ - late.skip > late.times) return;
  if (late.never) {
    hide_forever_ = true;
  } else {
    hidden_left_ = late.polls;
    if (late.ns != 0) hidden_until_ns_ = model_.Now() + late.ns;
  }
}

bool TpmModel::Awaited::Hidden() {
  if (hide_forever_) return true;
  if (model_.Now() < hidden_until_ns_) return true;
  if (hidden_left_ == 0) return false;
  --hidden_left_;
  return true;
}

void TpmModel::Awaited::Reset() {
  occasions_ = 0;
  hidden_left_ = 0;
  hidden_until_ns_ = 0;
  hide_forever_ = false;
}

}  // namespace sim
