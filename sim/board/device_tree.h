// Device trees of a board file: a device is an inline table with `class`,
// `bars`, `functions`, `below` and `device`; parsed and validated here, built
// into the machine's PCI hierarchy below a bridge.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "sim/hw/machine.h"
#include "sim/hw/pci_function.h"

namespace sim {

struct FunctionSpec {
  uint32_t class_code = 0;
  std::vector<BarSpec> bars;
};

struct DeviceSpec {
  uint8_t device = 0;
  std::vector<FunctionSpec> functions;  // entry i is function i
  bool bridge = false;                  // function 0 is a PCI-to-PCI bridge
  std::vector<DeviceSpec> below;        // devices on the bridge's secondary bus
};

// "mem32p:256M" and the like; nothing on success, else the problem.
[[nodiscard]] std::optional<std::string> ParseBar(const std::string& text, BarSpec* bar);

// Keys of one device table (`class`, `bars`, `functions`, `below`, `device`);
// `extra` names further keys the caller allows in the same table. The
// problem names the key path inside the table ("below[1].bars[0]: ...").
[[nodiscard]] std::optional<std::string> ParseDevice(const toml::table& t, const std::set<std::string>& extra, DeviceSpec* out,
                                       size_t index_on_bus);
// A list of devices: entry i is device i unless its `device` key says otherwise.
[[nodiscard]] std::optional<std::string> ParseDeviceList(const toml::node& n, std::vector<DeviceSpec>* out);

// Builds the devices on the secondary bus of `bridge`.
void BuildDevices(PciTopology& pci, PciNode& bridge, const std::vector<DeviceSpec>& devices);
// The card behind a PEG port as `spec` describes it, over the card's
// function 0 that the port model built (identity, capabilities, link):
// class, header type, BARs, further functions and the devices below it.
void BuildCard(PciTopology& pci, PciNode& port, const DeviceSpec& spec);
// Keys of a device table, for callers that allow them beside their own.
inline const std::set<std::string> kDeviceKeys = {"class", "bars", "functions", "below", "device"};

// Builds one function's header (endpoint or bridge).
void BuildFunction(PciNode& node, const FunctionSpec& f, bool bridge, bool multi_function);

}  // namespace sim
