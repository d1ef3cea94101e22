// Whole boots for the subsystems' tests: the default board with overrides
// booted once, the hardware writes it made, and the out-of-field check that
// several subsystems run over their own policy fields.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/boot/boot.h"
#include "sim/boot/testing.h"

namespace linkforge::testing {

inline sim::Boot BootWith(const std::vector<std::string>& sets) {
  sim::Board b = sim::testing::DefaultBoard(sets);
  sim::VariableStore store;
  return sim::RunBoot(b, &store);
}

// The hardware writes of a boot, in order, as trace lines.
inline std::vector<std::string> BootWrites(sim::Boot& boot) {
  std::vector<std::string> out;
  for (const auto& e : boot.machine().trace.events()) {
    if (e.kind == sim::TraceEvent::Kind::Write || e.kind == sim::TraceEvent::Kind::Out) {
      out.push_back(sim::Trace::Format(e));
    }
  }
  return out;
}

// A policy value beyond its field and the same value cut to the field.
struct OutOfFieldCase {
  const char* name;
  std::vector<std::string> wide, in_field;
};

// A value beyond its field writes exactly what its in-field bits write: no
// neighbouring field, reserved bit or next lane changes.
template <size_t N>
void ExpectCutToTheirFields(const OutOfFieldCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Boot wide = BootWith(c.wide), in_field = BootWith(c.in_field);
    EXPECT_EQ(BootWrites(wide), BootWrites(in_field));
    EXPECT_FALSE(BootWrites(wide).empty());
  }
}

}  // namespace linkforge::testing
