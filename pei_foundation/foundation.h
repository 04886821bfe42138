// A small PEI foundation: services table, HOB list, PPI database with
// notifications, PCD database and boot mode.
//
// It is freestanding (no heap, no exceptions, no writable globals) so that
// the same code serves the host simulator and the QEMU board. All of its
// state lives in one Foundation object placed in memory the platform
// provides; the services table itself is constant. The PEI services pointer
// handed to modules is the address of the object's first member, which is
// how each service finds its foundation again. The PCD service's functions
// take no services pointer; they find the foundation through the IDT, as a
// PEI module does.
#pragma once

#include "platform/pi.h"

namespace pei {

inline constexpr uint32_t kMaxPpis = 32;
inline constexpr uint32_t kMaxNotifications = 32;
inline constexpr uint32_t kMaxPcdTokens = 16;
inline constexpr uint32_t kMaxPcdPointerSize = 16;

enum class PcdType : uint8_t { Uint8, Boolean, Pointer };

struct PcdToken {
  uint32_t number;
  PcdType type;
  uint8_t size;                                 // bytes of `data` in use
  alignas(8) uint8_t data[kMaxPcdPointerSize];  // aligned: PcdReadPointer hands it out
};

class Foundation {
 public:
  // Builds the HOB list in [hob_memory, hob_memory + hob_memory_size): a PHIT
  // HOB followed by the end-of-list HOB. hob_memory must be 8-byte aligned.
  void Initialize(void* hob_memory, uint32_t hob_memory_size, EFI_BOOT_MODE boot_mode);

  // What PEI modules receive as PeiServices; what the platform stores below
  // the IDT base.
  PeiServicesPointer Services() { return &services_; }
  static Foundation* FromServices(PeiServicesPointer services);
  // The foundation found through the IDT (base - 4), as the PCD service
  // finds it.
  static Foundation* FromIdt();

  // --- boot mode
  EFI_BOOT_MODE BootMode() const { return boot_mode_; }
  void SetBootMode(EFI_BOOT_MODE mode);

  // --- HOB list
  EFI_HOB_GENERIC_HEADER* HobList() const;
  // Appends a HOB of `length` bytes (header included) in place, moving the
  // end-of-list HOB behind it: exactly `length`, or `length` rounded up to
  // a multiple of 8 while RoundHobLengths is on (its HobLength then says
  // so). The body is not cleared: it holds 0xA5 filler, the rounding's
  // bytes included. EFI_OUT_OF_RESOURCES when the HOB memory is exhausted,
  // or when a failure was requested below; EFI_INVALID_PARAMETER when a
  // rounded length would not fit HobLength.
  EFI_STATUS CreateHob(uint16_t type, uint16_t length, void** hob);
  // PI foundations on real platforms round every CreateHob length up to a
  // multiple of 8, so that each HOB starts 8-byte aligned: a 10396-byte log
  // HOB becomes 10400 bytes. Off after Initialize (every HOB exactly as
  // long as asked); AppendRawHobs places bytes verbatim either way.
  void RoundHobLengths(bool on) { round_hob_lengths_ = on; }
  // Places `size` bytes verbatim at the end of the list (HOBs of any type and
  // length, as another module or a real platform left them, whether or not
  // their lengths add up) and moves the end-of-list HOB right behind the
  // last byte. EFI_OUT_OF_RESOURCES, with nothing written, when the HOB
  // memory cannot take them.
  EFI_STATUS AppendRawHobs(const void* bytes, uint32_t size);
  // Under AddressSanitizer: while on, the HOB memory past the end-of-list HOB
  // is poisoned, so that any read or write beyond the list stops the run;
  // CreateHob and AppendRawHobs lift it from the bytes they take. Elsewhere
  // it does nothing. Off again before the HOB memory is freed.
  void FenceFreeHobMemory(bool on);
  // Makes CreateHob calls fail with EFI_OUT_OF_RESOURCES: after `succeed`
  // more successful calls, the next `fail` calls fail.
  void FailCreateHob(uint32_t succeed, uint32_t fail);
  uint32_t HobBytesUsed() const;

  // --- PPI database and notifications (callback semantics: a notification
  // runs during the installation of a matching PPI, or at once when a
  // matching PPI is already installed when it is registered).
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  EFI_STATUS LocatePpi(const EFI_GUID* guid, uint32_t instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) const;
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list);
  // PPI descriptors installed so far: a dispatcher retries deferred PEIMs
  // when it grows.
  uint32_t InstalledPpiCount() const { return ppi_count_; }
  // Makes the next NotifyPpi fail with EFI_OUT_OF_RESOURCES.
  void FailNextNotifyPpi() { fail_next_notify_ = true; }
  // Notification callbacks run so far: a platform tells from it whether
  // installing a PPI reached anyone waiting for it.
  uint32_t CallbacksRun() const { return callbacks_run_; }

  // --- PCD database; the PCD service PPI is installed by InstallPcdService.
  void InstallPcdService();
  void SetPcd8(uint32_t token, uint8_t value);
  void SetPcdBoolean(uint32_t token, BOOLEAN value);
  void SetPcdPointer(uint32_t token, const void* data, uint8_t size);
  PcdToken* FindPcd(uint32_t token);
  // The platform defaults of the module's tokens: 3 and 25 0xFF (not yet
  // known), 35 TRUE, 48 FALSE, 208 the zero GUID.
  void SetPlatformPcdDefaults();

 private:
  // Takes the HOB memory up to `new_used` bytes out of the fence.
  void Claim(uint32_t new_used);

  // Must stay the first member: its address is the PEI services pointer.
  const EFI_PEI_SERVICES* services_;
  EFI_BOOT_MODE boot_mode_;
  uint8_t* hob_memory_;
  uint32_t hob_memory_size_;
  uint32_t end_offset_;  // offset of the end-of-list HOB
  uint32_t create_hob_succeed_;
  uint32_t create_hob_fail_;
  bool fail_next_notify_;
  bool fence_free_memory_;
  bool round_hob_lengths_;
  uint32_t ppi_count_;
  uint32_t notification_count_;
  uint32_t callbacks_run_;
  uint32_t pcd_count_;
  EFI_PEI_PPI_DESCRIPTOR pcd_ppi_descriptor_;
  const EFI_PEI_PPI_DESCRIPTOR* ppis_[kMaxPpis];
  const EFI_PEI_NOTIFY_DESCRIPTOR* notifications_[kMaxNotifications];
  PcdToken pcd_[kMaxPcdTokens];
};

}  // namespace pei
