// What the GDB stub serves for each board: the images in guest memory and
// the `monitor` commands that reach the model.
#pragma once

#include <string>

#include "emu/gdb_stub.h"
#include "emu/linkforge_emulator.h"
#include "sim/hw/machine.h"

namespace emu {

// LinkForge executing in flash, on `machine`: monitor reg, break-access,
// clock and trace.
GdbTarget LinkForgeDebugTarget(GdbStub& stub, const LinkForgeImage& image, sim::Machine& machine,
                               const std::string& debug_file);

}  // namespace emu
