// A GDB remote-serial-protocol stub on the emulated processor: one client,
// on loopback unless a host is given. The processor waits for the client
// before its first instruction, then the client reads and writes registers
// (i386 or x86-64, with the target description GDB expects) and guest memory
// (only what Cpu::Mapped says the guest has: everything else is an error,
// never host memory), sets breakpoints and watchpoints, steps, continues and
// interrupts (Ctrl-C), and sends `monitor` commands to the board.
//
// The stub runs inside the processor's hooks: stopped, the run waits in the
// hook while the stub serves packets; running, the stub looks at the socket
// every kPollInstructions instructions for an interrupt. A client that only
// continues changes nothing the run computes. Every bound of the run still
// holds; a client that goes away lets the run go on to its end, as after a
// detach.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emu/cpu.h"

namespace emu {

struct GdbEndpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};
// "[HOST:]PORT" (PORT 0: any free port); the host is a numeric IPv4 address
// or "localhost".
std::optional<GdbEndpoint> ParseGdbEndpoint(const std::string& text, std::string* error);

// What the stub serves about the board it debugs (the emulators fill it in).
struct GdbTarget {
  // The images in guest memory: the first is the one GDB's main symbol file
  // relocates to (qOffsets); `monitor images` lists every one with the
  // add-symbol-file command that loads its debug file there.
  struct Image {
    std::string name;      // "ImageWarden SMRAM copy"
    std::string debug_file;  // LinkForge.debug
    uint64_t image_base;   // ImageBase in the PE header
    uint64_t loaded_at;    // where it is in guest memory
  };
  std::vector<Image> images;
  // A monitor command the stub does not know itself; the text to show, or
  // nullopt when the board has no such command.
  std::function<std::optional<std::string>(const std::string& command)> monitor;
};

class GdbStub final : public Cpu::Observer {
 public:
  static constexpr size_t kMaxPacket = 16384;     // payload bytes the stub accepts (PacketSize)
  static constexpr uint64_t kPollInstructions = 1 << 16;
  static constexpr size_t kMaxBreakpoints = 4096;
  static constexpr size_t kMaxWatchpoints = 256;
  static constexpr uint64_t kMaxWatchLength = 1 << 20;

  // Listens on `endpoint`; null with `error` when it cannot.
  static std::unique_ptr<GdbStub> Listen(const GdbEndpoint& endpoint, std::string* error);
  // A stub on a socket already connected (tests).
  static std::unique_ptr<GdbStub> Connected(int fd);
  ~GdbStub() override;
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  // "127.0.0.1:1234": where it listens.
  std::string address() const;

  // Serves `cpu` from its next instruction on, until the processor goes or
  // Attach names another. The first attached processor waits for the client.
  void Attach(Cpu& cpu, GdbTarget target);
  // The run is over: a client waiting for the processor to stop hears that
  // it exited with `exit_code`; the connection closes.
  void Finish(int exit_code);

  // Stops the processor when the guest reads or writes [begin, begin + size)
  // (`monitor break-access`, by the board); `name` is shown at the stop.
  void AddAccessBreak(uint64_t begin, uint64_t size, const std::string& name);
  void ClearAccessBreaks() { access_breaks_.clear(); }

  // Cpu::Observer
  void OnInstruction(uint64_t address) override;
  void OnAccess(bool write, uint64_t address, unsigned size) override;
  void Forget(Cpu& cpu) override;

  struct Connection;

 private:
  GdbStub();
  enum class Resume { Continue, Step, Free };
  void Stop(const std::string& reply);
  bool Serve(const std::string& packet, std::string* reply, Resume* resume);
  std::string Registers();
  bool SetRegisters(const std::string& hex);
  std::optional<std::string> Register(unsigned index);
  bool SetRegister(unsigned index, const std::string& hex);
  std::string ReadMemory(uint64_t address, uint64_t length);
  std::string WriteMemory(uint64_t address, uint64_t length, const std::string& hex);
  std::string Breakpoint(bool insert, const std::string& args);
  std::string Monitor(const std::string& command);
  std::string Features(const std::string& args);
  void Disconnected();
  bool WaitForClient();

  int listen_fd_ = -1;
  std::string address_;
  std::unique_ptr<Connection> client_;
  bool waited_ = false;      // the first stop (waiting for the client) is done
  bool finished_ = false;
  Cpu* cpu_ = nullptr;
  GdbTarget target_;
  Resume resume_ = Resume::Continue;
  uint64_t until_poll_ = kPollInstructions;
  std::set<uint64_t> breakpoints_;
  struct Watch {
    int type;  // 2 write, 3 read, 4 access
    uint64_t address, length;
  };
  std::vector<Watch> watches_;
  struct AccessBreak {
    uint64_t begin, size;
    std::string name;
  };
  std::vector<AccessBreak> access_breaks_;
  std::string last_stop_ = "S05";  // what '?' answers
  std::string pending_stop_;  // a watchpoint hit: the stop reply at the next instruction
  std::string pending_note_;  // shown to the client before it
};

}  // namespace emu
