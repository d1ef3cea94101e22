// The words of the outcome's states and causes, one table an enum: the
// text, the JSON and the pages print these and nothing else.
#include <array>
#include <cstddef>

#include "sim/outcome/outcome.h"

namespace sim {

namespace {

// A table holds one word per enumerator, in the enum's order.
template <typename E, size_t N>
const char* Word(const std::array<const char*, N>& table, E e) {
  // The enumerator's value is the index. A value past the table gives "?" instead of reading
  // beyond it: 3 in a three-word table, for example.
  return static_cast<size_t>(e) < N ? table[static_cast<size_t>(e)] : "?";
}

constexpr std::array<const char*, 5> kPortClass = {"active", "kept", "vacant", "not visited", "stuck"};
// Holds the table's size to the last enumerator: kStuck is 4, so five words. An enumerator
// inserted before kStuck breaks the build, but one added after it does not and prints as "?".
// Swapped words are not caught either, and a word left out of the list leaves a null pointer at
// the end.
static_assert(kPortClass.size() == static_cast<size_t>(PortClass::kStuck) + 1);

// Some words are shared with kPortClass at other positions: "active" is index 0 there and 3 here,
// so the tables cannot stand in for each other.
constexpr std::array<const char*, 10> kPortReason = {"absent",  "training-stuck", "card-gone", "active",  "kept",
                                                     "no-lanes", "hidden",         "no-card",   "no-link", "not-visited"};
static_assert(kPortReason.size() == static_cast<size_t>(PortReason::kNotVisited) + 1);

constexpr std::array<const char*, 8> kSpeedLimit = {"none", "card", "part", "fuse", "policy", "port", "gen3-off", "training"};
static_assert(kSpeedLimit.size() == static_cast<size_t>(SpeedLimit::kTraining) + 1);

constexpr std::array<const char*, 5> kWidthLimit = {"none", "lane-fault", "card", "lane-config", "training"};
// The assert names this enum's own kTraining, which is 4 here and 7 in SpeedLimit.
static_assert(kWidthLimit.size() == static_cast<size_t>(WidthLimit::kTraining) + 1);

constexpr std::array<const char*, 3> kGen3Mode = {"searched", "re-applied", "untouched"};
static_assert(kGen3Mode.size() == static_cast<size_t>(Gen3Mode::kUntouched) + 1);

constexpr std::array<const char*, 3> kUntriedWhy = {"training", "stopped", "no-8gt"};
static_assert(kUntriedWhy.size() == static_cast<size_t>(UntriedWhy::kNo8gt) + 1);

constexpr std::array<const char*, 9> kSearchLimit = {"no-peg",  "part",    "fuse",        "no-stall", "stopped",
                                                     "not-run", "policy", "no-8gt-port", "training"};
static_assert(kSearchLimit.size() == static_cast<size_t>(SearchLimit::kTraining) + 1);

constexpr std::array<const char*, 4> kSavedState = {"absent", "used", "ignored", "not-read"};
static_assert(kSavedState.size() == static_cast<size_t>(SavedState::kNotRead) + 1);

// These words contain spaces where most other tables use hyphens; code that splits or matches them
// must take them whole.
constexpr std::array<const char*, 6> kSavedWhy = {"revision",  "PegPresetSearch changed", "invalid",
                                                  "no record", "variable PPI missing",    "pool failed"};
static_assert(kSavedWhy.size() == static_cast<size_t>(SavedWhy::kPoolFailed) + 1);

constexpr std::array<const char*, 2> kHobMissing = {"revision", "create-hob-failed"};
static_assert(kHobMissing.size() == static_cast<size_t>(HobMissing::kCreateHobFailed) + 1);

}  // namespace

// The argument's enum type picks the overload, and the overload picks the table. Word accepts any
// pairing of enum and table, so a wrong table here would still compile and print another enum's
// words.
const char* Name(PortClass c) { return Word(kPortClass, c); }
const char* Name(PortReason r) { return Word(kPortReason, r); }
const char* Name(SpeedLimit l) { return Word(kSpeedLimit, l); }
const char* Name(WidthLimit l) { return Word(kWidthLimit, l); }
const char* Name(Gen3Mode m) { return Word(kGen3Mode, m); }
const char* Name(UntriedWhy w) { return Word(kUntriedWhy, w); }
const char* Name(SearchLimit l) { return Word(kSearchLimit, l); }
const char* Name(SavedState s) { return Word(kSavedState, s); }
const char* Name(SavedWhy w) { return Word(kSavedWhy, w); }
const char* Name(HobMissing h) { return Word(kHobMissing, h); }

}  // namespace sim
