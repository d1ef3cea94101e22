// The link electrical recipe as data: one row per register write of the
// recipe table, in execution order, and the walker that applies them.
#include "linkforge/recipe/link_recipe.h"

#include "linkforge/core/access.h"
#include "linkforge/gen3/lane_params.h"

namespace linkforge {

namespace {

// Which links a row applies to.
enum Links : UINT8 {
  kDmi = 1,
  kD1 = 2,
  kD6 = 4,
  kPeg = kD1 | kD6,
  kAll = kDmi | kD1 | kD6,
};

// Where a row writes. Lane R: R + 0x10 x lane; Bundle R: R + 0x20 x bundle;
// Single R: R; of the link's window or B0:Ddevice:F0. D1Bundle: R + 0x20 x b
// of B0:D1:F0, b = 0..7. D1Fns: R of D1:F0, F1, F2 in turn. D1F1: R of D1:F1.
// LaneParam: WriteLaneParam(window, 0, lane, index = offset, value = Or).
enum class Where : UINT8 { Lane, Bundle, Single, D1Bundle, D1Fns, D1F1, LaneParam };

// The OR value: the constant, a selected value shifted into place, or the
// constant only when its condition holds.
enum class Value : UINT8 {
  Const,
  A,            // a << Shift
  Tb,           // T_b << Shift, per bundle
  C,            // c << Shift
  D,            // d << Shift
  E,            // e << Shift
  IfStepLe2,    // Or when stepping <= 2, else 0
  IfStepGt2,    // Or when stepping > 2, else 0
  IfC38Bit26,   // Or when Revision >= 26 and PegC38Bit26 = 1, else 0
};

// Extra conditions beside link kind and stepping range.
enum class Extra : UINT8 {
  None,
  AValid,        // step 6 has a value of a (skipped for DMI stepping 3..7)
  FastProfile1,  // slow flag clear and profile 1
  NotFastProfile1,
};

// Rows of one step marked Together are done for one index before the next.
inline constexpr BOOLEAN kTogether = TRUE;
inline constexpr UINT8 kAny = 0xFF;

struct RecipeRow {
  UINT8 Step;
  UINT8 Links;
  UINT8 MinStepping;
  UINT8 MaxStepping;
  Extra Also;
  Where At;
  UINT32 Offset;
  UINT32 And;
  UINT32 Or;
  Value Sel;
  UINT8 Shift;
  BOOLEAN Together;
};

using enum Where;
using enum Value;
using enum Extra;

// clang-format off
constexpr RecipeRow kRecipe[] = {
//  step links  steppings  extra            where      offset  AND         OR          value       shift together
  {  1, kAll,   9, kAny,  None,            Bundle,    0x914, 0xFFFFFFFF, 0x80000000, Const,      0, FALSE},
  {  2, kAll,   0, kAny,  None,            Lane,      0xA00, 0xF3FFFFFF, 0x00000000, Const,      0, kTogether},
  {  2, kAll,   0, kAny,  None,            Lane,      0xA04, 0xFFFFFFFF, 0x00000800, Const,      0, kTogether},
  {  3, kDmi,   0, kAny,  None,            Single,    0xC30, 0x0FFFFFFF, 0x40000000, Const,      0, FALSE},
  {  4, kD1,    4, kAny,  None,            D1Bundle,  0x700, 0xFFFFF3FF, 0x00001000, Const,      0, FALSE},
  {  5, kAll,   0, kAny,  None,            Bundle,    0x904, 0xFE3FFFFF, 0x00000000, Const,      0, kTogether},
  {  5, kAll,   0, kAny,  None,            Bundle,    0x90C, 0xFFF1FFFF, 0x00000000, Const,      0, kTogether},
  {  6, kAll,   0, kAny,  AValid,          Bundle,    0x90C, 0xFE1FFFFF, 0,          A,         21, FALSE},
  {  7, kDmi,   0, 2,     None,            Single,    0xC08, 0xFFFFFC8F, 0x00000080, Const,      0, FALSE},
  {  7, kDmi,   0, 2,     None,            LaneParam,    kLaneParamEarlySteppingA, 0, kLaneParamEarlySteppingValue, Const, 0, kTogether},
  {  7, kDmi,   0, 2,     None,            LaneParam,    kLaneParamEarlySteppingB, 0, kLaneParamEarlySteppingValue, Const, 0, kTogether},
  {  8, kAll,   0, kAny,  None,            Bundle,    0x904, 0xFFD8FFFF, 0x00180000, Const,      0, kTogether},
  {  8, kAll,   0, kAny,  None,            Bundle,    0x90C, 0xFFFFF93F, 0x00000120, Const,      0, kTogether},
  {  9, kAll,   4, kAny,  None,            Bundle,    0x700, 0xFFFFFFFF, 0x00008000, Const,      0, FALSE},
  { 10, kPeg,   0, kAny,  None,            Lane,      0xA04, 0xFFFBFFFF, 0x00020000, Const,      0, FALSE},
  { 10, kDmi,   0, kAny,  None,            Single,    0xC04, 0xEE7FFFFF, 0x0E600000, Const,      0, FALSE},
  { 11, kAll,   0, kAny,  None,            Bundle,    0x904, 0xBFFFFFFF, 0x20000000, Const,      0, FALSE},
  { 12, kAll,   0, kAny,  None,            Bundle,    0x910, 0xFFFFC3FF, 0x00000000, Const,      0, FALSE},
  { 13, kD1,    0, kAny,  None,            D1Bundle,  0x910, 0xFFFFFC3F, 0,          Tb,         6, FALSE},
  { 14, kAll,   0, kAny,  None,            Lane,      0xA00, 0xFFFFFFD9, 0x00000018, Const,      0, FALSE},
  { 15, kDmi,   0, kAny,  None,            Single,    0xC00, 0xFFFFFFEF, 0x00000010, IfStepLe2,  0, FALSE},
  { 16, kAll,   0, kAny,  None,            Lane,      0xA04, 0xFFFFEFFF, 0x00001000, IfStepGt2,  0, FALSE},
  { 17, kAll,   4, kAny,  None,            Bundle,    0x900, 0xF3FFFFFF, 0x00000000, Const,      0, FALSE},
  { 17, kAll,   4, kAny,  None,            Bundle,    0x908, 0xF7FFFFFF, 0x10000000, Const,      0, FALSE},
  { 17, kAll,   4, kAny,  None,            Lane,      0xA00, 0xFFFDFFFF, 0x00040000, Const,      0, FALSE},
  { 17, kAll,   4, kAny,  None,            Bundle,    0x700, 0xFFFFFFFF, 0x00000008, Const,      0, FALSE},
  { 17, kAll,   4, kAny,  None,            Bundle,    0x904, 0xFFFFF7FF, 0x00000400, Const,      0, FALSE},
  { 17, kAll,   4, kAny,  None,            Lane,      0xA00, 0xFFFFFFFF, 0x03000000, Const,      0, FALSE},
  { 18, kAll,   0, kAny,  None,            Bundle,    0x908, 0x3FFFFFFF, 0x40000000, Const,      0, FALSE},
  { 19, kDmi,   4, kAny,  None,            Single,    0xC00, 0xC1FFFFFF, 0,          C,         25, FALSE},
  { 19, kDmi,   4, kAny,  FastProfile1,    Single,    0xC0C, 0xFFFFFFFF, 0x20000000, Const,      0, FALSE},
  { 19, kDmi,   4, kAny,  NotFastProfile1, Single,    0xC0C, 0xE07FFFFF, 0,          E,         23, FALSE},
  { 19, kPeg,   4, kAny,  None,            Bundle,    0x904, 0xFFFFFFE0, 0,          D,          0, FALSE},
  { 19, kPeg,   4, kAny,  None,            Bundle,    0x904, 0xFFFFFC1F, 0,          C,          5, FALSE},
  { 19, kPeg,   4, kAny,  None,            Bundle,    0x90C, 0xCFFFFFFF, 0x0E000000, Const,      0, FALSE},
  { 20, kAll,   5, kAny,  None,            Bundle,    0x700, 0xFFFFFFFF, 0x00200000, Const,      0, FALSE},
  { 20, kAll,   5, kAny,  None,            Bundle,    0x700, 0xFDFFFFFF, 0x01000000, Const,      0, FALSE},
  { 20, kAll,   5, kAny,  None,            Bundle,    0x700, 0xFFFFFFFF, 0x00080000, Const,      0, FALSE},
  { 20, kAll,   5, kAny,  None,            Bundle,    0x700, 0xFFFFFFFF, 0x00800000, Const,      0, FALSE},
  { 20, kAll,   5, kAny,  None,            Bundle,    0x700, 0xFFFFFFFF, 0x00400000, Const,      0, FALSE},
  { 21, kAll,   6, kAny,  None,            Bundle,    0x914, 0xFFFFFFFF, 0x00000200, Const,      0, FALSE},
  { 22, kAll,   8, kAny,  None,            Bundle,    0x914, 0xFFFFFFFF, 0x08000000, Const,      0, FALSE},
  { 23, kD1,    6, kAny,  None,            D1Bundle,  0x914, 0xFFFFFFFF, 0x00000400, Const,      0, FALSE},
  { 23, kD1,    6, kAny,  None,            D1Bundle,  0x700, 0xEFFFFFFF, 0x08000000, Const,      0, FALSE},
  { 23, kD1,    6, kAny,  None,            D1Bundle,  0x700, 0x1FFFFFFF, 0x00000000, Const,      0, FALSE},
  { 23, kAll,   6, kAny,  None,            Lane,      0xA00, 0xFFFFFFFF, 0x00200000, Const,      0, FALSE},
  { 23, kD1,    6, kAny,  None,            D1Fns,     0xC38, 0xF3FFFFFF, 0x04000000, IfC38Bit26, 0, FALSE},
  { 23, kD6,    6, kAny,  None,            Single,    0xC38, 0xF3FFFFFF, 0x04000000, IfC38Bit26, 0, FALSE},
  { 23, kDmi,   6, 6,     None,            Single,    0xC38, 0xFFFFFFFF, 0x08000000, Const,      0, FALSE},
  { 24, kD1,    0, kAny,  None,            D1Fns,     0x258, 0xFFFFFFFF, 0x20000000, Const,      0, FALSE},
  { 24, kDmi | kD6, 0, kAny, None,         Single,    0x258, 0xFFFFFFFF, 0x20000000, Const,      0, FALSE},
  { 25, kAll,   6, kAny,  None,            Bundle,    0x904, 0xEBFFFFFF, 0x0A000000, Const,      0, kTogether},
  { 25, kDmi,   6, kAny,  None,            Bundle,    0x914, 0xFFFE1FFF, 0x00000000, Const,      0, kTogether},
  { 25, kPeg,   6, kAny,  None,            Bundle,    0x914, 0xFFFE1FFF, 0x0001A000, Const,      0, kTogether},
  { 25, kD1,    6, kAny,  None,            Bundle,    0x914, 0xFFD7FFFF, 0x00140000, Const,      0, kTogether},
  { 26, kD1,    0, kAny,  None,            D1F1,      0x308, 0xFF92FF6C, 0x0012006C, Const,      0, FALSE},
  { 26, kD1,    0, kAny,  None,            D1F1,      0x314, 0xFF93FFFF, 0x00130000, Const,      0, FALSE},
};
// clang-format on

constexpr UINT32 kD1Bundles = 8;
constexpr UINT32 kD1Functions = 3;

// Everything a row's condition and value depend on, worked out once per call.
struct RecipeContext {
  const AgentPolicy* Policy;
  UINT32 Window;
  UINT32 Device;
  UINT8 Stepping;
  UINT8 Link;   // kDmi, kD1 or kD6
  UINT32 Lanes;
  BOOLEAN Slow;  // PegMaxLinkSpeed[0] = 2.5 GT/s, for all three links
  BOOLEAN AValid;
  UINT32 A, C, D, E;
};

RecipeContext MakeContext(const AgentPolicy* Policy, UINT32 Window, UINT32 Device, UINT8 Stepping, UINT8 Profile) {
  RecipeContext x{};
  x.Policy = Policy;
  x.Window = Window;
  x.Device = Device;
  x.Stepping = Stepping;
  x.Link = Window != 0 ? kDmi : (Device == 1 ? kD1 : kD6);
  x.Lanes = Device == 1 ? 16 : 4;
  x.Slow = GetLinkConfig(Policy)->PegMaxLinkSpeed[0] == 1;

  // a: PEG 5; DMI 8 up to stepping 2, 0 from stepping 8, none in between.
  x.AValid = x.Link != kDmi || Stepping <= 2 || Stepping >= 8;
  x.A = x.Link != kDmi ? 5 : (Stepping <= 2 ? 8 : 0);
  switch (Profile) {
    case 1:
      x.C = x.Slow ? 14 : 6;
      x.D = x.Slow ? 12 : 14;
      x.E = 1;
      break;
    case 2:
      x.C = 3;
      x.D = 2;
      x.E = 44;
      break;
    default:
      x.C = 20;
      x.D = 5;
      x.E = 0;
      break;
  }
  return x;
}

BOOLEAN Applies(const RecipeRow& Row, const RecipeContext& X, UINT8 Profile) {
  if ((Row.Links & X.Link) == 0) return FALSE;
  if (X.Stepping < Row.MinStepping || (Row.MaxStepping != kAny && X.Stepping > Row.MaxStepping)) return FALSE;
  BOOLEAN fastProfile1 = !X.Slow && Profile == 1;
  switch (Row.Also) {
    case None: return TRUE;
    case AValid: return X.AValid;
    case FastProfile1: return fastProfile1;
    case NotFastProfile1: return !fastProfile1;
  }
  return FALSE;
}

// T_b: 0 up to stepping 2, else the policy's tuning value for the bundle.
UINT32 BundleTuning(const RecipeContext& X, UINT32 Bundle) {
  return X.Stepping <= 2 ? 0 : PolicyBundleTuning(X.Policy, Bundle);
}

// A selected value lands only in the field its row clears (~AND): a policy
// tuning value above 15 must not re-set bits 13:10 that step 12 cleared.
UINT32 InField(const RecipeRow& Row, UINT32 Value) { return (Value << Row.Shift) & ~Row.And; }

UINT32 OrValue(const RecipeRow& Row, const RecipeContext& X, UINT32 Index) {
  switch (Row.Sel) {
    case Const: return Row.Or;
    case A: return InField(Row, X.A);
    case Tb: return InField(Row, BundleTuning(X, Index));
    case C: return InField(Row, X.C);
    case D: return InField(Row, X.D);
    case E: return InField(Row, X.E);
    case IfStepLe2: return X.Stepping <= 2 ? Row.Or : 0;
    case IfStepGt2: return X.Stepping > 2 ? Row.Or : 0;
    case IfC38Bit26: return PolicyC38Bit26(X.Policy) ? Row.Or : 0;
  }
  return 0;
}

// How many indices (lanes, bundles, functions) a row passes over.
UINT32 RowCount(const RecipeRow& Row, const RecipeContext& X) {
  switch (Row.At) {
    case Lane: return X.Lanes;
    case LaneParam: return X.Lanes;
    case Bundle: return X.Lanes / 2;
    case Single: return 1;
    case D1Bundle: return kD1Bundles;
    case D1Fns: return kD1Functions;
    case D1F1: return 1;
  }
  return 0;
}

// The link's own register R: window + R for DMI, B0:Ddevice:F0 for PEG.
UINT32 LinkRegister(const RecipeContext& X, UINT32 Register) {
  return X.Link == kDmi ? X.Window + Register : ConfigAddress(0, X.Device, 0, Register);
}

VOID ApplyRow(const RecipeRow& Row, const RecipeContext& X, UINT32 Index) {
  UINT32 value = OrValue(Row, X, Index);
  UINT32 address = 0;
  switch (Row.At) {
    case Lane: address = LinkRegister(X, Row.Offset + 0x10 * Index); break;
    case Bundle: address = LinkRegister(X, Row.Offset + 0x20 * Index); break;
    case Single: address = LinkRegister(X, Row.Offset); break;
    case D1Bundle: address = ConfigAddress(0, 1, 0, Row.Offset + 0x20 * Index); break;
    case D1Fns: address = ConfigAddress(0, 1, Index, Row.Offset); break;
    case D1F1: address = ConfigAddress(0, 1, 1, Row.Offset); break;
    case LaneParam:
      WriteLaneParam(X.Window, 0, Index, Row.Offset, value, X.Stepping);
      return;
  }
  MmioAndOr32(address, Row.And, value);
}

}  // namespace

VOID LinkRecipe(const AgentPolicy* Policy, UINT32 Window, UINT32 Device, UINT8 Stepping, UINT8 Profile) {
  RecipeContext x = MakeContext(Policy, Window, Device, Stepping, Profile);
  constexpr UINTN rows = sizeof kRecipe / sizeof kRecipe[0];
  for (UINTN r = 0; r < rows;) {
    // A group: one row, or the consecutive Together rows of one step.
    UINTN end = r + 1;
    if (kRecipe[r].Together) {
      while (end < rows && kRecipe[end].Together && kRecipe[end].Step == kRecipe[r].Step) ++end;
    }
    UINT32 count = 0;
    for (UINTN g = r; g < end; ++g) {
      UINT32 n = RowCount(kRecipe[g], x);
      if (n > count) count = n;
    }
    for (UINT32 index = 0; index < count; ++index) {
      for (UINTN g = r; g < end; ++g) {
        if (index < RowCount(kRecipe[g], x) && Applies(kRecipe[g], x, Profile)) ApplyRow(kRecipe[g], x, index);
      }
    }
    r = end;
  }
}

}  // namespace linkforge
