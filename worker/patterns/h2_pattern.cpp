#include "worker/patterns/h2_pattern.h"

#include <bit>
#include <cstring>

namespace kestrum::h2 {
namespace {

constexpr uint64_t kAddend = 17;
constexpr std::size_t kWords = kSectorBytes / 8;

// w * (2^32 + 15) + 17 without a multiply: (w << 32) + (w << 4) - w + 17. Shifts and adds work
// on vector lanes of 64 bits, which a 64-bit multiply does not before AVX-512.
inline uint64_t Next(uint64_t w) { return (w << 32) + ((w << 4) - w) + kAddend; }

inline void Store(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline uint64_t Load(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
  return v;
}

void FillOne(uint64_t offset, uint8_t* p) {
  uint64_t w = offset;
  for (std::size_t i = 0; i < kWords; ++i, w = Next(w)) Store(p + 8 * i, w);
}

bool MatchesOne(uint64_t offset, const uint8_t* p) {
  uint64_t w = offset, diff = 0;
  for (std::size_t i = 0; i < kWords; ++i, w = Next(w)) diff |= Load(p + 8 * i) ^ w;
  return diff == 0;
}

// The wide kernels: sixteen sectors at a time, four groups of four, one sector per 64-bit lane
// (four independent chains keep the shift-add latency hidden). The
// recurrence runs down the lanes; every four words a 4 x 4 transpose turns lanes into the
// sectors' own byte order. Fill stores the result; Compare folds data ^ pattern into one word
// per sector, so nothing is stored and the data is read once.
typedef uint64_t V4 __attribute__((vector_size(32)));
constexpr std::size_t kGroup = 16;

#define KESTRUM_H2_NEXT(w) (((w) << 32) + (((w) << 4) - (w)) + kAddend)

// Lanes a..d hold words i..i+3 of four sectors; s0..s3 get the words of sector 0..3.
#define KESTRUM_H2_TRANSPOSE(a, b, c, d, s0, s1, s2, s3)                  \
  do {                                                                    \
    const V4 t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);              \
    const V4 t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);              \
    const V4 t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);              \
    const V4 t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);              \
    s0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);                     \
    s1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);                     \
    s2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);                     \
    s3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);                     \
  } while (0)

// Runs body(g, s0, s1, s2, s3, i) for each four words i..i+3 of the sixteen sectors from `first`:
// group g (0 to 3) holds sectors 4g..4g+3.
template <typename Body>
__attribute__((always_inline)) inline void Walk16(uint64_t first, Body&& body) {
  constexpr uint64_t S = kSectorBytes;
  V4 w0 = {first, first + S, first + 2 * S, first + 3 * S};
  V4 w1 = w0 + 4 * S, w2 = w0 + 8 * S, w3 = w0 + 12 * S;
  for (std::size_t i = 0; i < kWords; i += 4) {
    const V4 a0 = w0, b0 = KESTRUM_H2_NEXT(a0), c0 = KESTRUM_H2_NEXT(b0), d0 = KESTRUM_H2_NEXT(c0);
    const V4 a1 = w1, b1 = KESTRUM_H2_NEXT(a1), c1 = KESTRUM_H2_NEXT(b1), d1 = KESTRUM_H2_NEXT(c1);
    const V4 a2 = w2, b2 = KESTRUM_H2_NEXT(a2), c2 = KESTRUM_H2_NEXT(b2), d2 = KESTRUM_H2_NEXT(c2);
    const V4 a3 = w3, b3 = KESTRUM_H2_NEXT(a3), c3 = KESTRUM_H2_NEXT(b3), d3 = KESTRUM_H2_NEXT(c3);
    w0 = KESTRUM_H2_NEXT(d0);
    w1 = KESTRUM_H2_NEXT(d1);
    w2 = KESTRUM_H2_NEXT(d2);
    w3 = KESTRUM_H2_NEXT(d3);
    V4 s0, s1, s2, s3;
    KESTRUM_H2_TRANSPOSE(a0, b0, c0, d0, s0, s1, s2, s3);
    body(0, s0, s1, s2, s3, i);
    KESTRUM_H2_TRANSPOSE(a1, b1, c1, d1, s0, s1, s2, s3);
    body(1, s0, s1, s2, s3, i);
    KESTRUM_H2_TRANSPOSE(a2, b2, c2, d2, s0, s1, s2, s3);
    body(2, s0, s1, s2, s3, i);
    KESTRUM_H2_TRANSPOSE(a3, b3, c3, d3, s0, s1, s2, s3);
    body(3, s0, s1, s2, s3, i);
  }
}

__attribute__((always_inline)) inline void FillWide(uint64_t first, uint8_t* out, std::size_t groups) {
  for (std::size_t k = 0; k < groups; ++k, first += kGroup * kSectorBytes, out += kGroup * kSectorBytes) {
    uint8_t* base = out;
    Walk16(first, [base](int g, const V4& s0, const V4& s1, const V4& s2, const V4& s3, std::size_t i)
                      __attribute__((always_inline)) {
      uint8_t* p = base + (4 * g) * kSectorBytes + 8 * i;
      __builtin_memcpy(p, &s0, 32);
      __builtin_memcpy(p + kSectorBytes, &s1, 32);
      __builtin_memcpy(p + 2 * kSectorBytes, &s2, 32);
      __builtin_memcpy(p + 3 * kSectorBytes, &s3, 32);
    });
  }
}

// Calls onDiffer(index) for each differing sector of the groups, index counted from `data`.
template <typename OnDiffer>
__attribute__((always_inline)) inline std::size_t CompareWide(uint64_t first, const uint8_t* data, std::size_t groups,
                                                              OnDiffer&& onDiffer) {
  std::size_t differing = 0;
  for (std::size_t k = 0; k < groups; ++k, first += kGroup * kSectorBytes) {
    const uint8_t* base = data + k * kGroup * kSectorBytes;
    V4 acc[kGroup] = {};
    Walk16(first, [base, &acc](int g, const V4& s0, const V4& s1, const V4& s2, const V4& s3, std::size_t i)
                      __attribute__((always_inline)) {
      const uint8_t* p = base + (4 * g) * kSectorBytes + 8 * i;
      V4 d0, d1, d2, d3;
      __builtin_memcpy(&d0, p, 32);
      __builtin_memcpy(&d1, p + kSectorBytes, 32);
      __builtin_memcpy(&d2, p + 2 * kSectorBytes, 32);
      __builtin_memcpy(&d3, p + 3 * kSectorBytes, 32);
      acc[4 * g] |= d0 ^ s0;
      acc[4 * g + 1] |= d1 ^ s1;
      acc[4 * g + 2] |= d2 ^ s2;
      acc[4 * g + 3] |= d3 ^ s3;
    });
    V4 any = acc[0];
    for (std::size_t s = 1; s < kGroup; ++s) any |= acc[s];
    if ((any[0] | any[1] | any[2] | any[3]) == 0) continue;
    for (std::size_t s = 0; s < kGroup; ++s) {
      const V4& a = acc[s];
      if ((a[0] | a[1] | a[2] | a[3]) == 0) continue;
      ++differing;
      onDiffer(k * kGroup + s);
    }
  }
  return differing;
}

// With a 64-bit vector multiply (AVX-512 DQ) the lanes can stay inside one sector: lane j holds
// word i + j, and eight steps of the recurrence are one multiply-add, w[i + 8] = K^8 w[i] + c8.
// No transpose, and the words come out in their own order.
typedef uint64_t V8 __attribute__((vector_size(64)));

struct Powers {
  uint64_t k[9];   // K^j
  uint64_t c[9];   // the word j of the sector at offset 0
};
constexpr Powers kPowers = [] {
  Powers p{};
  p.k[0] = 1;
  p.c[0] = 0;
  for (int j = 1; j < 9; ++j) {
    p.k[j] = p.k[j - 1] * ((1ull << 32) + 15);
    p.c[j] = p.c[j - 1] * ((1ull << 32) + 15) + kAddend;
  }
  return p;
}();

// Runs body(v, i) for the eight vectors of words i..i+7 of the sector at `offset`.
template <typename Body>
__attribute__((always_inline)) inline void WalkSector8(uint64_t offset, Body&& body) {
  const V8 kj = {kPowers.k[0], kPowers.k[1], kPowers.k[2], kPowers.k[3],
                 kPowers.k[4], kPowers.k[5], kPowers.k[6], kPowers.k[7]};
  const V8 cj = {kPowers.c[0], kPowers.c[1], kPowers.c[2], kPowers.c[3],
                 kPowers.c[4], kPowers.c[5], kPowers.c[6], kPowers.c[7]};
  V8 w = offset * kj + cj;
  for (std::size_t i = 0; i < kWords; i += 8) {
    body(w, i);
    w = w * kPowers.k[8] + kPowers.c[8];
  }
}

__attribute__((always_inline)) inline void FillLanes(uint64_t first, uint8_t* out, std::size_t groups) {
  for (std::size_t s = 0; s < groups * kGroup; ++s) {
    uint8_t* p = out + s * kSectorBytes;
    WalkSector8(first + s * kSectorBytes,
                [p](const V8& w, std::size_t i) __attribute__((always_inline)) { __builtin_memcpy(p + 8 * i, &w, 64); });
  }
}

template <typename OnDiffer>
__attribute__((always_inline)) inline std::size_t CompareLanes(uint64_t first, const uint8_t* data, std::size_t groups,
                                                               OnDiffer&& onDiffer) {
  std::size_t differing = 0;
  for (std::size_t s = 0; s < groups * kGroup; ++s) {
    const uint8_t* p = data + s * kSectorBytes;
    V8 acc = {};
    WalkSector8(first + s * kSectorBytes, [p, &acc](const V8& w, std::size_t i) __attribute__((always_inline)) {
      V8 d;
      __builtin_memcpy(&d, p + 8 * i, 64);
      acc |= d ^ w;
    });
    if ((acc[0] | acc[1] | acc[2] | acc[3] | acc[4] | acc[5] | acc[6] | acc[7]) == 0) continue;
    ++differing;
    onDiffer(s);
  }
  return differing;
}

struct DifferCall {
  void (*fn)(std::size_t, void*);
  void* context;
  void operator()(std::size_t index) const {
    if (fn) fn(index, context);
  }
};

// The kernels are chosen once at run time: the in-sector lanes where AVX-512 DQ is there, the
// transposing ones with AVX2 or with the x86-64 baseline (SSE2); other machines compile the
// generic vectors for what they have.
#if defined(__x86_64__)
__attribute__((target("avx512f,avx512dq"))) void FillAvx512(uint64_t first, uint8_t* out, std::size_t groups) {
  FillLanes(first, out, groups);
}
__attribute__((target("avx512f,avx512dq"))) std::size_t CompareAvx512(uint64_t first, const uint8_t* data,
                                                                       std::size_t groups, DifferCall call) {
  return CompareLanes(first, data, groups, call);
}
#endif
#if defined(__x86_64__) && !defined(__AVX2__)
__attribute__((target("avx2"))) void FillAvx2(uint64_t first, uint8_t* out, std::size_t groups) {
  FillWide(first, out, groups);
}
__attribute__((target("avx2"))) std::size_t CompareAvx2(uint64_t first, const uint8_t* data, std::size_t groups,
                                                        DifferCall call) {
  return CompareWide(first, data, groups, call);
}
#endif
void FillBase(uint64_t first, uint8_t* out, std::size_t groups) { FillWide(first, out, groups); }
std::size_t CompareBase(uint64_t first, const uint8_t* data, std::size_t groups, DifferCall call) {
  return CompareWide(first, data, groups, call);
}

struct Kernels {
  void (*fill)(uint64_t, uint8_t*, std::size_t);
  std::size_t (*compare)(uint64_t, const uint8_t*, std::size_t, DifferCall);
};

// The kernels of a choice, or null when this machine cannot run them.
const Kernels* KernelsOf(Kernel kernel) {
  static const Kernels base{&FillBase, &CompareBase};
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  static const Kernels wide512{&FillAvx512, &CompareAvx512};
#endif
#if defined(__x86_64__) && !defined(__AVX2__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const Kernels wide2{&FillAvx2, &CompareAvx2};
#endif
  switch (kernel) {
    case Kernel::kAuto:
#if defined(__x86_64__)
      if (avx512) return &wide512;
#endif
#if defined(__x86_64__) && !defined(__AVX2__)
      if (avx2) return &wide2;
#endif
      return &base;
    case Kernel::kAvx512:
#if defined(__x86_64__)
      return avx512 ? &wide512 : nullptr;
#else
      return nullptr;
#endif
    case Kernel::kAvx2:
#if defined(__x86_64__) && !defined(__AVX2__)
      return avx2 ? &wide2 : nullptr;
#elif defined(__AVX2__)
      return &base;   // the baseline build has AVX2 already
#else
      return nullptr;
#endif
    case Kernel::kBaseline:
      return &base;
  }
  return nullptr;
}

constexpr bool kWide = std::endian::native == std::endian::little;

}  // namespace

bool KernelAvailable(Kernel kernel) { return KernelsOf(kernel) != nullptr; }

void FillSector(uint64_t offset, std::span<uint8_t, kSectorBytes> out) { FillOne(offset, out.data()); }

void Fill(uint64_t first, std::span<uint8_t> out, Kernel kernel) {
  const std::size_t sectors = out.size() / kSectorBytes;
  const Kernels* k = KernelsOf(kernel);
  const std::size_t groups = kWide && k ? sectors / kGroup : 0;
  if (groups) k->fill(first, out.data(), groups);
  for (std::size_t s = groups * kGroup; s < sectors; ++s)
    FillOne(first + s * kSectorBytes, out.data() + s * kSectorBytes);
}

bool SectorMatches(uint64_t offset, std::span<const uint8_t, kSectorBytes> data) {
  return MatchesOne(offset, data.data());
}

std::size_t Compare(uint64_t first, std::span<const uint8_t> data, void (*onDiffer)(std::size_t, void*),
                    void* context, Kernel kernel) {
  const std::size_t sectors = data.size() / kSectorBytes;
  const Kernels* k = KernelsOf(kernel);
  const std::size_t groups = kWide && k ? sectors / kGroup : 0;
  const DifferCall call{onDiffer, context};
  std::size_t differing = groups ? k->compare(first, data.data(), groups, call) : 0;
  for (std::size_t s = groups * kGroup; s < sectors; ++s) {
    if (MatchesOne(first + s * kSectorBytes, data.data() + s * kSectorBytes)) continue;
    ++differing;
    call(s);
  }
  return differing;
}

}  // namespace kestrum::h2
