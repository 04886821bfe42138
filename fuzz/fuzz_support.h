// Shared pieces of the fuzz targets: caller buffers between poisoned
// canaries, and a failure report that stops the run with a reason.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace fuzz {

[[noreturn]] inline void Fail(const char* what, uint64_t a = 0, uint64_t b = 0) {
  std::fprintf(stderr, "fuzz invariant broken: %s (0x%llx, 0x%llx)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

inline void Check(bool ok, const char* what, uint64_t a = 0, uint64_t b = 0) {
  if (!ok) Fail(what, a, b);
}

// A TPM block header field: big-endian, at any alignment.
inline uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Outcome counts, printed at exit when TPMPEI_FUZZ_STATS is set: shows
// whether a corpus reaches the deep paths (success, each failure).
class Stats {
 public:
  static void Count(const char* outcome) {
    auto& s = Instance();
    for (Entry& e : s.entries_) {
      if (std::strcmp(e.name, outcome) == 0) {
        ++e.count;
        return;
      }
    }
    s.entries_.push_back({outcome, 1});
  }

 private:
  struct Entry {
    const char* name;
    uint64_t count;
  };
  static Stats& Instance() {
    static Stats stats;
    return stats;
  }
  ~Stats() {
    if (std::getenv("TPMPEI_FUZZ_STATS") == nullptr) return;
    for (const Entry& e : entries_)
      std::fprintf(stderr, "outcome %-40s %llu\n", e.name, static_cast<unsigned long long>(e.count));
  }
  std::vector<Entry> entries_;
};

// Counts an input's virtual time by decade, so that the stats show which
// share of a corpus runs into the long time-outs (each 90-second wait costs
// millions of polls of real time).
inline void CountVirtualTime(uint64_t ns) {
  static const char* const kDecades[] = {"virtual time: < 1 ms",  "virtual time: < 10 ms", "virtual time: < 100 ms",
                                         "virtual time: < 1 s",   "virtual time: < 10 s",  "virtual time: < 100 s",
                                         "virtual time: >= 100 s"};
  size_t decade = 0;
  for (uint64_t limit = 1'000'000; decade + 1 < std::size(kDecades) && ns >= limit; limit *= 10) ++decade;
  Stats::Count(kDecades[decade]);
}

// The inline coverage counters of the binary (one section: everything is
// linked statically).
extern "C" __attribute__((weak)) uint8_t __start___sancov_cntrs[];
extern "C" __attribute__((weak)) uint8_t __stop___sancov_cntrs[];

// Inputs that ran into a 90-second time-out take three million polls (over
// a second of real time), and what a mutation of one does is mostly the
// same time-out again. Such an input is run and checked in full, but then
// reports no coverage, so it is never kept in the corpus and never becomes a
// parent: the time-outs still come, from mutations of fast inputs, without
// taking most of a campaign's time.
inline constexpr uint64_t kParentVirtualTimeLimitNs = 60'000'000'000;

inline void KeepOutOfCorpusIfSlow(uint64_t virtual_ns) {
  if (virtual_ns < kParentVirtualTimeLimitNs) return;
  Stats::Count("kept out of the corpus: over 60 s of virtual time");
  uint8_t* const start = __start___sancov_cntrs;
  uint8_t* const stop = __stop___sancov_cntrs;
  if (start != nullptr && stop > start) std::memset(start, 0, static_cast<size_t>(stop - start));
}

// The checkers' own loops are kept out of the coverage feedback: they would
// only slow the search and teach the fuzzer nothing about the module.
#define FUZZ_NOT_COVERED __attribute__((no_sanitize("coverage")))

// Every byte that differs between `before` and `after` is marked in
// `allowed` (which also gives the length).
FUZZ_NOT_COVERED inline void CheckOnlyAllowedChanged(const uint8_t* before, const uint8_t* after,
                                                     const std::vector<uint8_t>& allowed, const char* what) {
  const size_t size = allowed.size();
  size_t i = 0;
  while (i < size) {
    // Skip equal stretches a word at a time.
    if (i + 8 <= size) {
      uint64_t a, b;
      std::memcpy(&a, before + i, 8);
      std::memcpy(&b, after + i, 8);
      if (a == b) {
        i += 8;
        continue;
      }
    }
    if (before[i] != after[i] && allowed[i] == 0) Fail(what, i, size);
    ++i;
  }
}

FUZZ_NOT_COVERED inline bool AllZero(const uint8_t* bytes, size_t size) {
  uint8_t any = 0;
  for (size_t i = 0; i < size; ++i) any |= bytes[i];
  return any == 0;
}

// A caller buffer of `size` bytes between two canaries. The canaries hold a
// pattern and are poisoned, so AddressSanitizer stops at the first access of
// either one; Intact() also compares the pattern for builds without it.
class GuardedBuffer {
 public:
  static constexpr size_t kCanary = 64;
  static constexpr uint8_t kPattern = 0xC5;

  explicit GuardedBuffer(size_t size, uint8_t fill = 0) : size_(size), bytes_(size + 2 * kCanary, kPattern) {
    std::memset(data(), fill, size_);
    ASAN_POISON_MEMORY_REGION(bytes_.data(), kCanary);
    ASAN_POISON_MEMORY_REGION(data() + size_, kCanary);
  }
  ~GuardedBuffer() { Unpoison(); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return bytes_.data() + kCanary; }
  size_t size() const { return size_; }

  FUZZ_NOT_COVERED bool Intact() {
    Unpoison();
    bool intact = true;
    for (size_t i = 0; i < kCanary; ++i) {
      intact &= bytes_[i] == kPattern && bytes_[kCanary + size_ + i] == kPattern;
    }
    ASAN_POISON_MEMORY_REGION(bytes_.data(), kCanary);
    ASAN_POISON_MEMORY_REGION(data() + size_, kCanary);
    return intact;
  }

 private:
  void Unpoison() {
    ASAN_UNPOISON_MEMORY_REGION(bytes_.data(), kCanary);
    ASAN_UNPOISON_MEMORY_REGION(data() + size_, kCanary);
  }

  size_t size_;
  std::vector<uint8_t> bytes_;
};

}  // namespace fuzz
