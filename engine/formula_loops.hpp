// SPDX-License-Identifier: MIT
// The loops of a formula's row steps. Included by engine/formula_rows.cpp once for each x86-64
// level inside a namespace of its own; no include guard, no includes of its own.

template <class T>
using Unsigned = std::make_unsigned_t<T>;

// Wrapping arithmetic: in the unsigned type, converted back (no undefined behaviour; the
// compiler's intervals make narrow lanes exact).
template <class T>
T WrapAdd(T a, T b) {
  // In int16, 32767 + 1 gives 32768 in the wider type and comes back as -32768.
  return T(Unsigned<T>(a) + Unsigned<T>(b));
}
template <class T>
T WrapSub(T a, T b) {
  return T(Unsigned<T>(a) - Unsigned<T>(b));
}
template <class T>
T WrapMul(T a, T b) {
  // Unsigned 16-bit operands would be promoted to signed int, where 65535 * 65535 overflows;
  // multiplying as unsigned keeps the wrap defined.
  if constexpr (sizeof(T) < sizeof(unsigned)) {
    return T(unsigned(Unsigned<T>(a)) * unsigned(Unsigned<T>(b)));
  } else {
    return T(Unsigned<T>(a) * Unsigned<T>(b));
  }
}
template <class T>
T FloorDiv(T a, T b) {
  if (b == 0) return 0;
  // The lowest value divided by -1 has no representable quotient, and the division instruction
  // would trap on it, so this case is a wrapping negation.
  if (b == -1) return WrapSub<T>(0, a);
  T q = T(a / b);
  // C++ division cuts towards zero, so an inexact quotient of operands with unlike signs is one
  // too high: -7 / 2 gives -3, then -4.
  if (T(a % b) != 0 && ((a < 0) != (b < 0))) q = T(q - 1);
  return q;
}
template <class T>
T FloorMod(T a, T b) {
  // Every value leaves 0 for -1; answering early also avoids the overflowing division the lowest
  // value would cause.
  if (b == 0 || b == -1) return 0;
  T r = T(a % b);
  // Moves the remainder to the divisor's sign: -7 mod 3 goes from -1 to 2, and 7 mod -3 from 1 to
  // -2.
  if (r != 0 && ((r < 0) != (b < 0))) r = T(r + b);
  return r;
}

// Runs one operation over n lanes. The switch stands outside the loops so that each loop has a
// single body to vectorise. The __restrict pointers require that d overlaps no operand the
// operation reads; operands it does not read may stay null.
template <class T>
void Apply(const StepCall& s, int n) {
  T* __restrict d = static_cast<T*>(s.d);
  const T* __restrict a = static_cast<const T*>(s.a);
  const T* __restrict b = static_cast<const T*>(s.b);
  const T* __restrict c = static_cast<const T*>(s.c);
  switch (s.op) {
    case RowOp::Convert:
      // Here `a` holds elements of lane `from`, not T, so it is read through a pointer of that
      // type. Converting to a narrower lane keeps the low bits: 70000 becomes 4464 in int16.
      if (s.from == Lane::I16) {
        const auto* __restrict f = static_cast<const std::int16_t*>(s.a);
        for (int i = 0; i < n; ++i) d[i] = T(f[i]);
      } else if (s.from == Lane::I32) {
        const auto* __restrict f = static_cast<const std::int32_t*>(s.a);
        for (int i = 0; i < n; ++i) d[i] = T(f[i]);
      } else {
        const auto* __restrict f = static_cast<const std::int64_t*>(s.a);
        for (int i = 0; i < n; ++i) d[i] = T(f[i]);
      }
      break;
    case RowOp::Neg:
      for (int i = 0; i < n; ++i) d[i] = WrapSub<T>(0, a[i]);
      break;
    case RowOp::Not:
      for (int i = 0; i < n; ++i) d[i] = T(a[i] == 0);
      break;
    case RowOp::Abs:
      // The lane's lowest value has no positive counterpart and stays as it is: -32768 in int16.
      for (int i = 0; i < n; ++i) d[i] = a[i] < 0 ? WrapSub<T>(0, a[i]) : a[i];
      break;
    case RowOp::Add:
      for (int i = 0; i < n; ++i) d[i] = WrapAdd(a[i], b[i]);
      break;
    case RowOp::Sub:
      for (int i = 0; i < n; ++i) d[i] = WrapSub(a[i], b[i]);
      break;
    case RowOp::Mul:
      for (int i = 0; i < n; ++i) d[i] = WrapMul(a[i], b[i]);
      break;
    case RowOp::Div:
      for (int i = 0; i < n; ++i) d[i] = FloorDiv(a[i], b[i]);
      break;
    case RowOp::Mod:
      for (int i = 0; i < n; ++i) d[i] = FloorMod(a[i], b[i]);
      break;
    case RowOp::Shr: {
      const int shift = int(s.imm);
      // The shift keeps the sign and so rounds down: -7 >> 1 is -4, as FloorDiv gives for 2.
      for (int i = 0; i < n; ++i) d[i] = T(a[i] >> shift);
      break;
    }
    case RowOp::AndMask: {
      const T mask = T(s.imm);
      // Two's complement makes this the floor remainder for negative values too: -7 & 3 is 1, as
      // FloorMod gives for 4.
      for (int i = 0; i < n; ++i) d[i] = T(a[i] & mask);
      break;
    }
    case RowOp::Lt:
      for (int i = 0; i < n; ++i) d[i] = T(a[i] < b[i]);
      break;
    case RowOp::Le:
      for (int i = 0; i < n; ++i) d[i] = T(a[i] <= b[i]);
      break;
    case RowOp::Eq:
      for (int i = 0; i < n; ++i) d[i] = T(a[i] == b[i]);
      break;
    case RowOp::Ne:
      for (int i = 0; i < n; ++i) d[i] = T(a[i] != b[i]);
      break;
    case RowOp::And:
      // A plain & instead of && keeps the loop free of branches; both operands are already
      // computed.
      for (int i = 0; i < n; ++i) d[i] = T((a[i] != 0) & (b[i] != 0));
      break;
    case RowOp::Or:
      for (int i = 0; i < n; ++i) d[i] = T((a[i] != 0) | (b[i] != 0));
      break;
    case RowOp::Min:
      for (int i = 0; i < n; ++i) d[i] = a[i] < b[i] ? a[i] : b[i];
      break;
    case RowOp::Max:
      for (int i = 0; i < n; ++i) d[i] = a[i] < b[i] ? b[i] : a[i];
      break;
    case RowOp::Median:
      for (int i = 0; i < n; ++i) {
        // Orders a and b, caps the larger by c, then takes the greater of that and the smaller.
        // For 9, 2, 5: lo 2, hi 9, m 5, result 5.
        const T lo = a[i] < b[i] ? a[i] : b[i], hi = a[i] < b[i] ? b[i] : a[i];
        const T m = hi < c[i] ? hi : c[i];
        d[i] = lo < m ? m : lo;
      }
      break;
    case RowOp::Cond:
      // Both branches have been computed for every lane before this picks one.
      for (int i = 0; i < n; ++i) d[i] = a[i] != 0 ? b[i] : c[i];
      break;
  }
}

void Step(const StepCall& s, int n) {
  switch (s.lane) {
    case Lane::I16:
      Apply<std::int16_t>(s, n);
      break;
    case Lane::I32:
      Apply<std::int32_t>(s, n);
      break;
    case Lane::I64:
      Apply<std::int64_t>(s, n);
      break;
  }
}

// T is the prediction's lane, S the samples' and R the residuals' type. The prediction is clamped
// in its signed type before the subtraction, so that negative values become 0 instead of wrapping
// to large ones.
template <class T, class S, class R>
void ResidualsOf(const ResidualCall& r, int n) {
  // Bytes out are 8-bit residuals of int16 lanes at most: worked in int16, as narrow as they come.
  using Wide = std::conditional_t<
      sizeof(T) == 8, std::int64_t,
      std::conditional_t<sizeof(R) == 1 && sizeof(T) == 2, std::int16_t, std::int32_t>>;
  const T* __restrict p = static_cast<const T*>(r.p);
  const S* __restrict x = static_cast<const S*>(r.x);
  R* __restrict out = static_cast<R*>(r.out);
  // 255 for 8 bits fits even the int16 case; 65535 for 16 bits needs at least the int32 one.
  const Wide most = Wide((1 << r.bits) - 1);
  const auto mask = std::uint32_t(most);
  for (int i = 0; i < n; ++i) {
    const Wide v = Wide(p[i]);
    const Wide held = v < 0 ? Wide(0) : v > most ? most : v;
    if constexpr (sizeof(R) == 1) {
      // Narrowing to a byte is itself the modulo 256: a prediction of 300 is held to 255, and
      // sample 3 gives -252, stored as 4.
      out[i] = R(Unsigned<Wide>(x[i]) - Unsigned<Wide>(held));
    } else {
      // For fewer than 16 bits the mask does the modulo: at 10 bits, sample 5 less 9 is -4, stored
      // as 1020.
      out[i] = R((std::uint32_t(x[i]) - std::uint32_t(held)) & mask);
    }
  }
}

template <class T>
void ResidualsIn(const ResidualCall& r, int n) {
  // Byte output implies int16 samples, as SplitBytes makes them, so sampleLane is not looked at on
  // this path.
  if (r.bytes)
    ResidualsOf<T, std::int16_t, std::uint8_t>(r, n);
  else if (r.sampleLane == Lane::I16)
    ResidualsOf<T, std::int16_t, std::uint16_t>(r, n);
  else
    ResidualsOf<T, std::int32_t, std::uint16_t>(r, n);
}

void Residuals(const ResidualCall& r, int n) {
  switch (r.lane) {
    case Lane::I16:
      ResidualsIn<std::int16_t>(r, n);
      break;
    case Lane::I32:
      ResidualsIn<std::int32_t>(r, n);
      break;
    case Lane::I64:
      ResidualsIn<std::int64_t>(r, n);
      break;
  }
}

// A row of `n` pixels of `channels` samples (type In), each and `mask`, into one row per
// channel (type S).
template <class S, class In>
void SplitInto(const In* __restrict row, int channels, In mask, void* const* rows, int n) {
  // With one channel only rows[0] is read; any other count is handled as three.
  if (channels == 1) {
    S* __restrict d = static_cast<S*>(rows[0]);
    for (int i = 0; i < n; ++i) d[i] = S(row[i] & mask);
    return;
  }
  S* __restrict d0 = static_cast<S*>(rows[0]);
  S* __restrict d1 = static_cast<S*>(rows[1]);
  S* __restrict d2 = static_cast<S*>(rows[2]);
  for (int i = 0; i < n; ++i) {
    d0[i] = S(row[3 * i] & mask);
    d1[i] = S(row[3 * i + 1] & mask);
    d2[i] = S(row[3 * i + 2] & mask);
  }
}

void Split(const std::uint16_t* row, int channels, std::uint16_t mask, void* const* rows, Lane lane,
           int n) {
  if (lane == Lane::I16)
    SplitInto<std::int16_t>(row, channels, mask, rows, n);
  else
    SplitInto<std::int32_t>(row, channels, mask, rows, n);
}

void SplitBytes(const std::uint8_t* row, int channels, std::int16_t* const* rows, int n) {
  // An array of int16 pointers does not convert to an array of void pointers, so the pointers are
  // copied. rows[1] and rows[2] are read only when there is more than one channel.
  void* const lanes[3] = {rows[0], channels > 1 ? rows[1] : nullptr,
                          channels > 1 ? rows[2] : nullptr};
  SplitInto<std::int16_t>(row, channels, std::uint8_t{0xFF}, lanes, n);
}

// `n` residuals of each channel into one interleaved row.
template <class R>
void MergeOf(const R* const* rows, int channels, R* __restrict row, int n) {
  // The reverse of SplitInto, with the same order of channels inside a pixel.
  if (channels == 1) {
    const R* __restrict s0 = rows[0];
    for (int i = 0; i < n; ++i) row[i] = s0[i];
    return;
  }
  const R* __restrict s0 = rows[0];
  const R* __restrict s1 = rows[1];
  const R* __restrict s2 = rows[2];
  for (int i = 0; i < n; ++i) {
    row[3 * i] = s0[i];
    row[3 * i + 1] = s1[i];
    row[3 * i + 2] = s2[i];
  }
}

void Merge(const std::uint16_t* const* rows, int channels, std::uint16_t* row, int n) {
  MergeOf(rows, channels, row, n);
}

void MergeBytes(const std::uint8_t* const* rows, int channels, std::uint8_t* row, int n) {
  MergeOf(rows, channels, row, n);
}

// One table for each build: RowKernelsHere hands out a whole table, so the loops taken from it
// belong to the same level.
const RowKernels kRowKernels{Step, Residuals, Split, Merge, SplitBytes, MergeBytes};
