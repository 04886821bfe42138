// Real TPMs beside the ideal register models: each deviation that public OS
// and boot-firmware drivers had to work around on the memory-mapped paths,
// as a named profile with the parameters the deviation is known by (how
// long, how often, which bits), that makes a FIFO or CRB model behave the
// way such a TPM does.
//
// A profile works through the model's own knobs where they say it (a signal
// late by a stretch of virtual time, a command's duration, an answer of the
// TPM's firmware in place of the engine's) and otherwise through a device in
// front of the model on the bus that bends what the driver reads or what
// the TPM takes (a status pattern, a lost request, registers that float).
// The front is mapped in the model's place; without a profile nothing
// stands there, and the model's own path is what it always was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine.h"
#include "sim/models/crb_model.h"
#include "sim/models/fifo_model.h"

namespace sim {

// The register interfaces a profile applies to, as a set.
enum BehaviourInterface : uint8_t {
  kBehaviourTis = 1,      // FifoTpmModel, FifoKind::Tis
  kBehaviourPtpFifo = 2,  // FifoTpmModel, FifoKind::PtpFifo
  kBehaviourPtpCrb = 4,   // CrbTpmModel, CrbFlavour::Ptp
  kBehaviourCrbOnly = 8,  // CrbTpmModel, CrbFlavour::CrbOnly
};
inline constexpr uint8_t kBehaviourFifo = kBehaviourTis | kBehaviourPtpFifo;
inline constexpr uint8_t kBehaviourCrb = kBehaviourPtpCrb | kBehaviourCrbOnly;
inline constexpr uint8_t kBehaviourAll = kBehaviourFifo | kBehaviourCrb;

struct Behaviour;

// One parameter of a profile: a number (decimal or 0x-hexadecimal, at most
// `max`), or, when `forms` is not empty, the name of one of the forms the
// behaviour takes (its value is the form's index).
struct BehaviourParameter {
  const char* name;
  uint64_t default_value;
  uint64_t max;
  std::vector<const char*> forms;
  const char* meaning;
  bool hex = false;  // written in hexadecimal (bit masks, register values)
};

struct BehaviourProfile {
  const char* name;
  int row;  // the row of the list of real TPM behaviours it models
  uint8_t interfaces;
  const char* summary;  // what the TPM does, in register terms
  std::vector<BehaviourParameter> parameters;
  // Set the model's knobs and make the front (see ApplyBehaviour); null
  // where the profile has no such interface.
  std::unique_ptr<MmioDevice> (*apply_fifo)(const Behaviour&, FifoTpmModel&, Machine&);
  std::unique_ptr<MmioDevice> (*apply_crb)(const Behaviour&, CrbTpmModel&, Machine&);
};

// Every profile, in the order of the rows.
const std::vector<BehaviourProfile>& BehaviourProfiles();

// A profile with a value for each of its parameters.
struct Behaviour {
  const BehaviourProfile* profile = nullptr;
  std::vector<uint64_t> values;  // one per parameter, in the profile's order

  uint64_t Value(std::string_view parameter) const;  // the parameter must exist
  bool Applies(uint8_t interface) const { return (profile->interfaces & interface) != 0; }
  // "name" or "name:parameter=value,...", every parameter given: what
  // ParseBehaviour takes back.
  std::string Text() const;
  // "name", or "name:parameter=form" with the parameter that names the
  // profile's forms: short, without commas, and what ParseBehaviour takes
  // back for a behaviour of BehaviourForms().
  std::string Label() const;
};

// Every profile in each of the forms it takes: a profile with a parameter
// that names forms once per form, its other parameters at their defaults.
std::vector<Behaviour> BehaviourForms();

// "NAME" or "NAME:PARAMETER=VALUE,..." (parameters not given keep their
// defaults). False with `error` set (a sentence naming what is wrong and
// what is taken) for an unknown name, parameter or value.
bool ParseBehaviour(std::string_view text, Behaviour* behaviour, std::string* error);

// "name1, name2, ..." for messages.
std::string BehaviourNames();

// The interface a model presents, for Behaviour::Applies.
uint8_t BehaviourInterfaceOf(const FifoTpmModel& model);
uint8_t BehaviourInterfaceOf(const CrbTpmModel& model);

// Applies `behaviour` to a model that is not yet mapped: sets the model's
// knobs and returns the device to map at kTpmBaseAddress in the model's
// place (it forwards to the model what the profile leaves alone). Null when
// the profile does not apply to the model's interface. The model and the
// machine must outlive the device; the device unmaps whatever it mapped of
// its own when it goes.
std::unique_ptr<MmioDevice> ApplyBehaviour(const Behaviour& behaviour, FifoTpmModel& model, Machine& machine);
std::unique_ptr<MmioDevice> ApplyBehaviour(const Behaviour& behaviour, CrbTpmModel& model, Machine& machine);

}  // namespace sim
