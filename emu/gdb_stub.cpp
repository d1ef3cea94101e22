// The GDB remote-serial-protocol stub.
#include "emu/gdb_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "sim/files/hex.h"

namespace emu {
namespace {

using sim::Hex;
using sim::HexBytes;
using sim::HexDigit;
using sim::ParseHexBytesExact;
// Packets carry numbers as bare hex digits.
std::optional<uint64_t> ParseHex(const std::string& s) { return sim::ParseHexNumber(s); }
std::string HexText(const std::string& s) { return HexBytes(s.data(), s.size()); }

// Registers in the order of the target description: the general registers,
// eflags and the segment registers as Unicorn has them, the x87 registers
// reported unavailable (neither module uses them).
struct RegisterInfo {
  const char* name;
  int uc;          // Unicorn register, or -1: unavailable
  unsigned bytes;
  const char* type;
};
// The position in this table is the register number that p and P packets use, and also the order
// of the g and G data. Moving a row changes all of them together with the XML.
constexpr RegisterInfo kIa32Registers[] = {
    {"eax", UC_X86_REG_EAX, 4, "int32"},       {"ecx", UC_X86_REG_ECX, 4, "int32"},
    {"edx", UC_X86_REG_EDX, 4, "int32"},       {"ebx", UC_X86_REG_EBX, 4, "int32"},
    {"esp", UC_X86_REG_ESP, 4, "data_ptr"},    {"ebp", UC_X86_REG_EBP, 4, "data_ptr"},
    {"esi", UC_X86_REG_ESI, 4, "int32"},       {"edi", UC_X86_REG_EDI, 4, "int32"},
    {"eip", UC_X86_REG_EIP, 4, "code_ptr"},    {"eflags", UC_X86_REG_EFLAGS, 4, "int32"},
    {"cs", UC_X86_REG_CS, 4, "int32"},         {"ss", UC_X86_REG_SS, 4, "int32"},
    {"ds", UC_X86_REG_DS, 4, "int32"},         {"es", UC_X86_REG_ES, 4, "int32"},
    {"fs", UC_X86_REG_FS, 4, "int32"},         {"gs", UC_X86_REG_GS, 4, "int32"},
};
// The order differs from the 32-bit table (rbx comes second), and eflags and the segment registers
// stay 4 bytes wide among 8-byte registers.
constexpr RegisterInfo kX64Registers[] = {
    {"rax", UC_X86_REG_RAX, 8, "int64"},       {"rbx", UC_X86_REG_RBX, 8, "int64"},
    {"rcx", UC_X86_REG_RCX, 8, "int64"},       {"rdx", UC_X86_REG_RDX, 8, "int64"},
    {"rsi", UC_X86_REG_RSI, 8, "int64"},       {"rdi", UC_X86_REG_RDI, 8, "int64"},
    {"rbp", UC_X86_REG_RBP, 8, "data_ptr"},    {"rsp", UC_X86_REG_RSP, 8, "data_ptr"},
    {"r8", UC_X86_REG_R8, 8, "int64"},         {"r9", UC_X86_REG_R9, 8, "int64"},
    {"r10", UC_X86_REG_R10, 8, "int64"},       {"r11", UC_X86_REG_R11, 8, "int64"},
    {"r12", UC_X86_REG_R12, 8, "int64"},       {"r13", UC_X86_REG_R13, 8, "int64"},
    {"r14", UC_X86_REG_R14, 8, "int64"},       {"r15", UC_X86_REG_R15, 8, "int64"},
    {"rip", UC_X86_REG_RIP, 8, "code_ptr"},    {"eflags", UC_X86_REG_EFLAGS, 4, "int32"},
    {"cs", UC_X86_REG_CS, 4, "int32"},         {"ss", UC_X86_REG_SS, 4, "int32"},
    {"ds", UC_X86_REG_DS, 4, "int32"},         {"es", UC_X86_REG_ES, 4, "int32"},
    {"fs", UC_X86_REG_FS, 4, "int32"},         {"gs", UC_X86_REG_GS, 4, "int32"},
};
constexpr const char* kX87Names[] = {"st0",   "st1",   "st2",   "st3",   "st4",   "st5",   "st6",   "st7",
                                     "fctrl", "fstat", "ftag",  "fiseg", "fioff", "foseg", "fooff", "fop"};
unsigned X87Bytes(unsigned i) { return i < 8 ? 10 : 4; }

// The one source of register numbers and sizes for the XML, the whole-set packets and the
// single-register packets, so that they agree. IA-32 gives 16 + 16 = 32 entries, x64 gives 24 + 16
// = 40.
std::vector<RegisterInfo> Layout(Cpu::Arch arch) {
  std::vector<RegisterInfo> regs;
  if (arch == Cpu::Arch::Ia32) {
    regs.assign(std::begin(kIa32Registers), std::end(kIa32Registers));
  } else {
    regs.assign(std::begin(kX64Registers), std::end(kX64Registers));
  }
  for (unsigned i = 0; i < 16; ++i) regs.push_back({kX87Names[i], -1, X87Bytes(i), i < 8 ? "i387_ext" : "int"});
  return regs;
}
bool IsSegment(int uc) {
  return uc == UC_X86_REG_CS || uc == UC_X86_REG_SS || uc == UC_X86_REG_DS || uc == UC_X86_REG_ES ||
         uc == UC_X86_REG_FS || uc == UC_X86_REG_GS;
}

std::string TargetXml(Cpu::Arch arch) {
  std::ostringstream x;
  x << "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
    << "<architecture>" << (arch == Cpu::Arch::Ia32 ? "i386" : "i386:x86-64") << "</architecture>\n"
    << "<feature name=\"org.gnu.gdb.i386.core\">\n";
  // No register numbers are written out: GDB counts the reg elements in order, so this loop must
  // follow Layout exactly.
  for (const auto& r : Layout(arch)) {
    x << "  <reg name=\"" << r.name << "\" bitsize=\"" << 8 * r.bytes << "\" type=\"" << r.type << "\""
      << (r.uc < 0 ? " group=\"float\"" : "") << "/>\n";
  }
  x << "</feature>\n</target>\n";
  return x.str();
}

// What the stop note says of an access: "write of 4 bytes at 0x...".
std::string AccessText(bool write, uint64_t address, unsigned size) {
  return std::string(write ? "write" : "read") + " of " + std::to_string(size) + " byte" + (size == 1 ? "" : "s") +
         " at " + Hex(address);
}

}  // namespace

// One client's socket and the bytes read from it but not yet used.
struct GdbStub::Connection {
  // Owned: the destructor closes it, so dropping the Connection is how the stub hangs up.
  int fd = -1;
  std::string in;
  bool ack = true;           // acknowledgments until QStartNoAckMode
  std::string last_reply;    // for a client that asks again ('-')
  bool waiting_for_stop = false;  // resumed: the next stop (or the end) is the reply
  bool ack_off_after_reply = false;  // QStartNoAckMode: acknowledged, then no more

  ~Connection() {
    if (fd >= 0) close(fd);
  }
  // At least one more byte into `in`; false when the client is gone.
  bool Fill(bool block) {
    char buf[4096];
    for (;;) {
      // recv returns 0 when the peer has closed in an orderly way. That falls through to the final
      // return, like a real error.
      ssize_t n = recv(fd, buf, sizeof buf, block ? 0 : MSG_DONTWAIT);
      if (n > 0) {
        in.append(buf, (size_t)n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      // When not blocking, having nothing to read is a success that leaves `in` as it was, so a
      // poll must look at the buffer and not at the result alone.
      if (n < 0 && !block && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }
  bool Send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed socket into an error return. Without it SIGPIPE
      // would by default end the whole process. A send may also be partial, hence the loop.
      ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += (size_t)n;
    }
    return true;
  }
  bool SendPacket(const std::string& payload) {
    // The checksum is the sum of the payload bytes modulo 256, as two hex digits: "OK" is 0x4F +
    // 0x4B = 0x9A.
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    std::string framed = "$" + payload + "#" + sim::HexDigits(sum & 0xFF, 2);
    // Kept with its framing, so that Next can send the same bytes again when the client answers
    // '-'.
    last_reply = framed;
    return Send(framed);
  }
  // Whether an interrupt (0x03) waits among the bytes received so far: 1,
  // 0 for none, -1 for a client that went away.
  int Interrupted() {
    if (!Fill(false)) return -1;
    // Everything up to and including the interrupt byte is dropped, since a client waiting for a
    // stop has no request outstanding. Bytes after it stay for Next.
    size_t at = in.find('\x03');
    if (at == std::string::npos) {
      if (in.size() > kMaxPacket) in.clear();  // a client talking while it should wait
      return 0;
    }
    in.erase(0, at + 1);
    return 1;
  }
  enum class Got { Packet, Oversized, Gone };
  // The next packet's payload (checksum checked, acknowledged); acks,
  // interrupts and noise between packets are skipped.
  Got Next(std::string* payload) {
    for (;;) {
      size_t start = in.find('$');
      if (start == std::string::npos) {
        // Only a buffer with no packet start gets here. A '-' in it asks for the last reply again;
        // everything else is discarded before waiting for more.
        if (in.find('-') != std::string::npos && !last_reply.empty() && !Send(last_reply)) return Got::Gone;
        in.clear();
        if (!Fill(true)) return Got::Gone;
        continue;
      }
      size_t end = in.find('#', start);
      // A packet is complete once '#' and its two checksum digits are in, that is up to end + 3.
      if (end == std::string::npos || in.size() < end + 3) {
        // The extra 4 are the '$', the '#' and the two checksum digits around the largest payload.
        // Giving up here keeps an endless packet from growing the buffer.
        if (in.size() - start > kMaxPacket + 4) {
          // Too long to be one of ours: drop it up to its end.
          if (!Skip(start)) return Got::Gone;
          if (ack && !Send("+")) return Got::Gone;
          return Got::Oversized;
        }
        if (!Fill(true)) return Got::Gone;
        continue;
      }
      std::string body = in.substr(start + 1, end - start - 1);
      // The digits are taken before the erase below, which shifts the buffer and makes `end`
      // meaningless.
      int hi = HexDigit(in[end + 1]), lo = HexDigit(in[end + 2]);
      in.erase(0, end + 3);
      // A packet that is too long can also arrive complete. It is acknowledged like the skipped
      // kind, so the client does not send it again, and Stop answers both with E01.
      if (body.size() > kMaxPacket) {
        if (ack && !Send("+")) return Got::Gone;
        return Got::Oversized;
      }
      unsigned sum = 0;
      for (unsigned char c : body) sum += c;
      // Once acknowledgments are off the checksum digits are still consumed but no longer
      // compared. While they are on, a mismatch sends '-' and the loop waits for the packet to be
      // repeated.
      if (ack) {
        if (hi < 0 || lo < 0 || (unsigned)(hi << 4 | lo) != (sum & 0xFF)) {
          if (!Send("-")) return Got::Gone;
          continue;
        }
        if (!Send("+")) return Got::Gone;
      }
      *payload = std::move(body);
      return Got::Packet;
    }
  }
  // Drops an oversized packet from `start` through its checksum.
  bool Skip(size_t start) {
    in.erase(0, start + 1);
    for (;;) {
      size_t end = in.find('#');
      if (end != std::string::npos && in.size() >= end + 3) {
        in.erase(0, end + 3);
        return true;
      }
      // Without a '#' nothing in the buffer is needed, so it stays small however long the packet
      // is. Once the '#' is there it is kept until both digits have followed.
      if (end == std::string::npos) in.clear();
      if (!Fill(true)) return false;
    }
  }
};

// Takes "PORT" or "HOST:PORT". A lone port leaves the host at GdbEndpoint's default. No names are
// looked up: localhost is replaced by its address and anything else must be dotted IPv4.
std::optional<GdbEndpoint> ParseGdbEndpoint(const std::string& text, std::string* error) {
  GdbEndpoint e;
  std::string port = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    e.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (e.host == "localhost") e.host = "127.0.0.1";
    in_addr a{};
    if (inet_pton(AF_INET, e.host.c_str(), &a) != 1) {
      *error = "--gdb " + text + ": the host must be an IPv4 address or localhost";
      return std::nullopt;
    }
  }
  // The length and digit tests come first so that stoul can neither throw nor overflow: at most
  // "99999" reaches it, and 65536 is then refused by value.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(port) > 65535) {
    *error = "--gdb " + text + ": expected [HOST:]PORT with PORT from 0 to 65535";
    return std::nullopt;
  }
  e.port = (uint16_t)std::stoul(port);
  return e;
}

GdbStub::GdbStub() = default;

GdbStub::~GdbStub() {
  // The processor must not call back into a destroyed stub. One that is destroyed before the stub
  // has to be passed to Forget first, or this pointer would dangle.
  if (cpu_) cpu_->Observe(nullptr);
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::unique_ptr<GdbStub> GdbStub::Listen(const GdbEndpoint& endpoint, std::string* error) {
  std::unique_ptr<GdbStub> stub(new GdbStub());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot open a socket: ") + std::strerror(errno);
    return nullptr;
  }
  // Handed over at once, so every error return below closes the socket through the stub's
  // destructor.
  stub->listen_fd_ = fd;
  int one = 1;
  // Lets a new run bind the same port while connections of an earlier run are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(endpoint.port);
  if (inet_pton(AF_INET, endpoint.host.c_str(), &a.sin_addr) != 1) {
    *error = "--gdb: bad host " + endpoint.host;
    return nullptr;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    *error = "--gdb " + endpoint.host + ":" + std::to_string(endpoint.port) + ": " + std::strerror(errno);
    return nullptr;
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks a free port. It is read back here so that address() names the one
  // a debugger must connect to.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  stub->address_ = endpoint.host + ":" + std::to_string(ntohs(a.sin_port));
  return stub;
}

// Takes ownership of a socket that is already connected. With client_ set, WaitForClient returns
// true at once and nothing is ever accepted.
std::unique_ptr<GdbStub> GdbStub::Connected(int fd) {
  std::unique_ptr<GdbStub> stub(new GdbStub());
  stub->client_ = std::make_unique<Connection>();
  stub->client_->fd = fd;
  stub->address_ = "fd " + std::to_string(fd);
  return stub;
}

std::string GdbStub::address() const { return address_; }

// Moves the session to another processor. A stop still pending belonged to the old one and is
// dropped, while the client, the breakpoints and the watches carry over. Because waited_ is left
// alone, the wait for a client happens only at the very first instruction of the session.
void GdbStub::Attach(Cpu& cpu, GdbTarget target) {
  if (cpu_ && cpu_ != &cpu) cpu_->Observe(nullptr);
  cpu_ = &cpu;
  target_ = std::move(target);
  pending_stop_.clear();
  pending_note_.clear();
  cpu.Observe(this);
}

void GdbStub::Forget(Cpu& cpu) {
  // The processor is not called here, only forgotten. The comparison keeps a late call for an
  // earlier processor from dropping the current one.
  if (cpu_ == &cpu) cpu_ = nullptr;
}

// Ends the session, and does nothing on a second call. A client that is waiting for a stop gets
// the exit reply first, which must go out before the socket is closed. The code is cut to 8 bits:
// 256 is sent as 00 and -1 as FF.
void GdbStub::Finish(int exit_code) {
  if (finished_) return;
  finished_ = true;
  if (cpu_) cpu_->Observe(nullptr);
  cpu_ = nullptr;
  if (client_ && client_->waiting_for_stop) {
    client_->SendPacket("W" + sim::HexDigits((uint8_t)exit_code, 2));
  }
  client_.reset();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void GdbStub::AddAccessBreak(uint64_t begin, uint64_t size, const std::string& name) {
  access_breaks_.push_back({begin, size, name});
}
// Blocks until a debugger connects. False, when there is no client and nothing to accept one on,
// makes the caller let the guest run without stops.
bool GdbStub::WaitForClient() {
  if (client_) return true;
  if (listen_fd_ < 0) return false;
  int fd;
  do {
    fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // One client: nobody else can connect once it is here.
  close(listen_fd_);
  // Cleared so that the destructor and Finish do not close the same descriptor number again, which
  // might by then belong to something else.
  listen_fd_ = -1;
  if (fd < 0) return false;
  int one = 1;
  // The protocol is many tiny packets, each waiting for an answer. Nagle's algorithm would hold
  // them back.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  client_ = std::make_unique<Connection>();
  client_->fd = fd;
  return true;
}

void GdbStub::Disconnected() {
  // As after a detach: the run goes on to its end without stops.
  client_.reset();
  breakpoints_.clear();
  watches_.clear();
  access_breaks_.clear();
  pending_stop_.clear();
  // With Free set, OnInstruction returns on its first test from now on.
  resume_ = Resume::Free;
}

// Decides before each instruction whether to stop, in a fixed order: the first wait, a stop
// recorded by OnAccess, a single step, a breakpoint, then an interrupt from the client. At most
// one of them is reported per call. After Stop returns the call ends, so continuing from a
// breakpoint does not test the same address again.
void GdbStub::OnInstruction(uint64_t address) {
  if (resume_ == Resume::Free || finished_) return;
  if (!waited_) {
    waited_ = true;
    if (!WaitForClient()) {
      Disconnected();
      return;
    }
    // A new client is not waiting for a stop yet, so this sends nothing by itself. It records S05
    // as the answer to '?' and serves packets.
    Stop("S05");
    return;
  }
  if (!client_) return;
  if (!pending_stop_.empty()) {
    // Taken out before stopping: left in place it would stop the next instruction again and keep
    // OnAccess from recording anything new.
    std::string reply = std::move(pending_stop_);
    pending_stop_.clear();
    Stop(reply);
    return;
  }
  // The step was granted in an earlier call, so the one instruction has run by the time this is
  // reached.
  if (resume_ == Resume::Step) {
    Stop("S05");
    return;
  }
  if (!breakpoints_.empty() && breakpoints_.count(address)) {
    Stop("T05swbreak:;");
    return;
  }
  // Looking at the socket costs a system call, so it is done once per kPollInstructions
  // instructions. An interrupt is noticed with that much delay at most.
  if (--until_poll_ == 0) {
    until_poll_ = kPollInstructions;
    int interrupted = client_->Interrupted();
    if (interrupted > 0) Stop("S02");
    if (interrupted < 0) Disconnected();
  }
}

// Runs in the middle of an instruction, so it only records the stop, and OnInstruction reports it
// before the next one. The first match of an instruction wins, and later accesses are ignored
// until it is reported.
void GdbStub::OnAccess(bool write, uint64_t address, unsigned size) {
  if (!client_ || !pending_stop_.empty() || (watches_.empty() && access_breaks_.empty())) return;
  uint64_t end = address + size;
  for (const auto& w : watches_) {
    // Types are the protocol's: 2 stops on writes, 3 on reads, 4 on both.
    if ((w.type == 2 && !write) || (w.type == 3 && write)) continue;
    // Two half-open ranges overlap when each starts before the other ends. A 4-byte access at
    // 0x1000 hits a watch of 4 bytes at 0x1002: 0x1000 < 0x1006 and 0x1002 < 0x1004.
    if (address < w.address + w.length && w.address < end) {
      const char* kind = w.type == 2 ? "watch" : w.type == 3 ? "rwatch" : "awatch";
      std::ostringstream stop;
      // The address sent is the start of the watch, not of the access, because GDB finds its
      // watchpoint by it.
      stop << "T05" << kind << ":" << std::hex << w.address << ";";
      pending_stop_ = stop.str();
      return;
    }
  }
  for (const auto& b : access_breaks_) {
    if (address < b.begin + b.size && b.begin < end) {
      // GDB knows nothing of these stops, so the reply is a plain S05 and the reason travels
      // separately as console text.
      pending_note_ = "break-access: " + b.name + ": " + AccessText(write, address, size) + "\n";
      pending_stop_ = "S05";
      return;
    }
  }
}

// Stopped: tells a client waiting for it, then serves packets until one
// resumes the processor (or the client goes).
void GdbStub::Stop(const std::string& reply) {
  last_stop_ = reply;
  resume_ = Resume::Continue;
  // A stop may last long, so the count to the next poll starts afresh.
  until_poll_ = kPollInstructions;
  if (client_->waiting_for_stop) {
    // Console output is accepted only while the client waits for a stop, so the note must go out
    // before the stop reply that ends the wait.
    if (!pending_note_.empty() && !client_->SendPacket("O" + HexText(pending_note_))) return Disconnected();
    client_->waiting_for_stop = false;
    if (!client_->SendPacket(reply)) return Disconnected();
  }
  pending_note_.clear();
  for (;;) {
    std::string packet, out;
    auto got = client_->Next(&packet);
    if (got == Connection::Got::Gone) return Disconnected();
    Resume resume = Resume::Continue;
    // An oversized packet has no payload to serve. It is answered E01 and the loop goes on.
    bool resumed = got == Connection::Got::Packet ? Serve(packet, &out, &resume) : (out = "E01", false);
    if (!client_) return;  // killed or detached while serving
    if (resumed) {
      resume_ = resume;
      if (resume == Resume::Free) {
        // A detach is confirmed before the connection is closed, unlike continue and step, which
        // get no reply until the next stop.
        client_->SendPacket("OK");
        client_.reset();
        return;
      }
      client_->waiting_for_stop = true;
      return;
    }
    if (!client_->SendPacket(out)) return Disconnected();
    // Acknowledgments end only after the OK to the request itself has been sent, as that exchange
    // still belongs to the old mode.
    if (client_->ack_off_after_reply) client_->ack = client_->ack_off_after_reply = false;
  }
}

// The g reply: the registers back to back with no separators, so the client relies on the sizes in
// the XML. On IA-32 that is 64 bytes of values and 112 of x87, or 352 digits.
std::string GdbStub::Registers() {
  std::string out;
  for (const auto& r : Layout(cpu_->arch())) {
    if (r.uc < 0) {
      // Two 'x' per byte mark a value as unavailable: st0 becomes twenty of them.
      out.append(2 * r.bytes, 'x');
      continue;
    }
    uint64_t v = cpu_->Reg(r.uc);
    // The low bytes are dumped in memory order, which on a little-endian host is the target order
    // GDB expects: 0x12345678 goes out as 78563412.
    out += HexBytes(&v, r.bytes);
  }
  return out;
}

std::optional<std::string> GdbStub::Register(unsigned index) {
  auto layout = Layout(cpu_->arch());
  if (index >= layout.size()) return std::nullopt;
  const auto& r = layout[index];
  if (r.uc < 0) return std::string(2 * r.bytes, 'x');
  uint64_t v = cpu_->Reg(r.uc);
  return HexBytes(&v, r.bytes);
}

// A register from its little-endian hex; the segment registers only to the
// value they hold (the flat guest has no descriptors to load), the x87
// registers not at all.
bool GdbStub::SetRegister(unsigned index, const std::string& hex) {
  auto layout = Layout(cpu_->arch());
  if (index >= layout.size()) return false;
  const auto& r = layout[index];
  if (hex.find('x') != std::string::npos) return true;  // "unavailable": nothing to write
  auto bytes = ParseHexBytesExact(hex);
  // The digits must match the register's size exactly, and this also bounds the copy into the
  // 8-byte value below.
  if (!bytes || bytes->size() != r.bytes) return false;
  if (r.uc < 0) return false;
  uint64_t v = 0;
  std::memcpy(&v, bytes->data(), r.bytes);
  if (IsSegment(r.uc)) return v == cpu_->Reg(r.uc);
  // Only 32 bits of eflags travel in the protocol, so whatever the upper half holds is kept.
  if (r.uc == UC_X86_REG_EFLAGS) v = (cpu_->Reg(r.uc) & ~0xFFFFFFFFull) | (v & 0xFFFFFFFFull);
  cpu_->SetReg(r.uc, v);
  return true;
}

// Writes all registers or none: the first pass checks lengths, digits and segment values, the
// second writes. Fields marked 'x' are left as they are, and x87 values are accepted but not
// stored.
bool GdbStub::SetRegisters(const std::string& hex) {
  auto layout = Layout(cpu_->arch());
  size_t at = 0;
  // Checked whole before any is written.
  for (const auto& r : layout) {
    if (at + 2 * r.bytes > hex.size()) return false;
    std::string one = hex.substr(at, 2 * r.bytes);
    if (one.find('x') == std::string::npos) {
      auto bytes = ParseHexBytesExact(one);
      if (!bytes) return false;
      // A segment register may only be sent back with the value it has. A different one refuses
      // the whole packet while nothing has been changed.
      if (r.uc >= 0 && IsSegment(r.uc)) {
        uint64_t v = 0;
        std::memcpy(&v, bytes->data(), r.bytes);
        if (v != cpu_->Reg(r.uc)) return false;
      }
    }
    at += 2 * r.bytes;
  }
  // Digits left over mean the client uses another register layout, so nothing is written.
  if (at != hex.size()) return false;
  at = 0;
  for (unsigned i = 0; i < layout.size(); ++i) {
    std::string one = hex.substr(at, 2 * layout[i].bytes);
    at += 2 * layout[i].bytes;
    if (layout[i].uc >= 0 && !IsSegment(layout[i].uc)) SetRegister(i, one);
  }
  return true;
}

// Only guest memory the processor has host memory behind (Cpu::Mapped):
// register windows, unmapped addresses and the host's own never.
std::string GdbStub::ReadMemory(uint64_t address, uint64_t length) {
  // Each byte becomes two digits, so the reply is at most about kMaxPacket - 32 characters. A
  // longer request is simply answered short, and the client asks for the rest.
  length = std::min<uint64_t>(length, kMaxPacket / 2 - 16);
  if (length == 0) return "";
  // The longest readable start of the range (it may end in another region).
  uint64_t lo = 0, hi = length;
  // Binary search for the longest length that is mapped, relying on every shorter length being
  // mapped too. With 16 of 256 bytes readable, the lengths tried are 128, 64, 32, 16, 24, 20, 18
  // and 17, and lo ends at 16.
  while (lo < hi) {
    // Rounded up so that the range always shrinks: with lo 3 and hi 4 a midpoint of 3 would set lo
    // to 3 forever.
    uint64_t mid = lo + (hi - lo + 1) / 2;
    if (cpu_->Mapped(address, mid, Cpu::kRead)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // An error only when not even the first byte can be read.
  if (lo == 0) return "E14";
  const uint8_t* p = cpu_->HostPointer(address, lo, Cpu::kRead);
  if (p == nullptr) return "E14";
  return HexBytes(p, lo);
}

// Unlike a read, a write is never partial: the digits must give exactly `length` bytes and the
// whole range must be writable, or memory stays untouched.
std::string GdbStub::WriteMemory(uint64_t address, uint64_t length, const std::string& hex) {
  auto bytes = ParseHexBytesExact(hex);
  if (!bytes || bytes->size() != length) return "E01";
  if (length == 0) return "OK";
  uint8_t* p = cpu_->HostPointer(address, length, Cpu::kWrite);
  if (p == nullptr) return "E14";
  std::memcpy(p, bytes->data(), length);
  // The bytes may be code that has already been translated. Without this the processor could go on
  // running the old instructions.
  cpu_->Retranslate(address, address + length);
  return "OK";
}

std::string GdbStub::Breakpoint(bool insert, const std::string& args) {
  // TYPE,ADDR,KIND
  size_t c1 = args.find(','), c2 = c1 == std::string::npos ? c1 : args.find(',', c1 + 1);
  // c2 is also npos when the first comma is missing, so this one test covers both.
  if (c2 == std::string::npos) return "E01";
  auto type = ParseHex(args.substr(0, c1));
  auto addr = ParseHex(args.substr(c1 + 1, c2 - c1 - 1));
  // Anything after a semicolon, such as a breakpoint condition, is ignored.
  size_t semi = args.find(';', c2 + 1);
  auto kind = ParseHex(args.substr(c2 + 1, semi == std::string::npos ? std::string::npos : semi - c2 - 1));
  if (!type || !addr || !kind || *type > 4) return "E01";
  // Breakpoints are kept as addresses and compared in OnInstruction. Nothing is patched into guest
  // memory, so memory reads show the real code.
  if (*type <= 1) {  // software or hardware breakpoint: both at the code hook
    if (!insert) {
      breakpoints_.erase(*addr);
    } else {
      if (breakpoints_.size() >= kMaxBreakpoints) return "E28";
      breakpoints_.insert(*addr);
    }
    return "OK";
  }
  // For watches KIND is the length in bytes. A range that wraps is refused (the last address plus
  // 2 gives 1), so the end computed in OnAccess is always above the start.
  if (*kind == 0 || *kind > kMaxWatchLength || *addr + *kind < *addr) return "E01";
  auto same = [&](const Watch& w) { return w.type == (int)*type && w.address == *addr && w.length == *kind; };
  if (!insert) {
    // A watch inserted twice is stored twice, and one removal takes out every copy.
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(), same), watches_.end());
    return "OK";
  }
  if (watches_.size() >= kMaxWatchpoints) return "E28";
  watches_.push_back({(int)*type, *addr, *kind});
  return "OK";
}

// Answers the commands that need only the stub and the processor, then offers the rest to the
// target's own function. That one returns nullopt for commands it does not know.
std::string GdbStub::Monitor(const std::string& command) {
  if (command == "help" || command.empty()) {
    return "monitor commands:\n"
           "  images                 the images in guest memory and how to load their debug files\n"
           "  instructions           instructions the processor has run\n"
           "  reg BB:DD.F+0xOFF [= VALUE]   read or write a configuration register\n"
           "  break-access BB:DD.F+0xOFF    stop when the module reads or writes it\n"
           "  break-access clear     forget every such stop\n"
           "  clock                  the board's virtual clock\n"
           "  trace                  the trace's position (events so far, the last one)\n";
  }
  if (command == "images") {
    std::ostringstream s;
    for (const auto& i : target_.images) {
      // The -o offset is how far the image lies from the base it was linked for: base 0x10000
      // loaded at 0xFFF20000 gives 0xFFF10000.
      s << i.name << " at " << Hex(i.loaded_at) << " (image base " << Hex(i.image_base) << "): add-symbol-file "
        << i.debug_file << " -o " << Hex(i.loaded_at - i.image_base) << "\n";
    }
    return s.str();
  }
  if (command == "instructions") return std::to_string(cpu_->instructions()) + " instructions\n";
  if (target_.monitor) {
    if (auto out = target_.monitor(command)) return *out;
  }
  return "unknown monitor command \"" + command + "\" (monitor help lists them)\n";
}

// Hands out the XML in pieces. "m" before the text says more follows and "l" marks the last piece:
// 5000 bytes asked for in pieces of 3000 come as m with 3000, then l with 2000.
std::string GdbStub::Features(const std::string& args) {
  // target.xml:OFFSET,LENGTH
  const std::string prefix = "target.xml:";
  if (args.compare(0, prefix.size(), prefix) != 0) return "E00";
  std::string range = args.substr(prefix.size());
  size_t comma = range.find(',');
  if (comma == std::string::npos) return "E01";
  auto offset = ParseHex(range.substr(0, comma)), length = ParseHex(range.substr(comma + 1));
  if (!offset || !length) return "E01";
  std::string xml = TargetXml(cpu_->arch());
  if (*offset >= xml.size()) return "l";
  // The smallest of what was asked, what is left and what fits a packet. Since it never exceeds
  // what is left, the sum below cannot overflow.
  uint64_t n = std::min<uint64_t>({*length, xml.size() - *offset, kMaxPacket - 16});
  return (*offset + n >= xml.size() ? "l" : "m") + xml.substr(*offset, n);
}

// One packet: its reply in `reply`, or true when it resumes the processor.
bool GdbStub::Serve(const std::string& p, std::string* reply, Resume* resume) {
  // Sets the instruction pointer when an address follows at `from`. With nothing there the guest
  // resumes where it stands, and false means an address that is not hex.
  auto resume_at = [&](size_t from) {
    if (p.size() > from) {
      auto addr = ParseHex(p.substr(from));
      if (!addr) return false;
      cpu_->SetReg(cpu_->arch() == Cpu::Arch::Ia32 ? UC_X86_REG_EIP : UC_X86_REG_RIP, *addr);
    }
    return true;
  };
  *reply = "";
  // An empty reply is the protocol's way of saying that a packet is not supported.
  if (p.empty()) return false;
  switch (p[0]) {
    case '?':
      *reply = last_stop_;
      return false;
    case 'g':
      *reply = Registers();
      return false;
    case 'G':
      *reply = SetRegisters(p.substr(1)) ? "OK" : "E01";
      return false;
    case 'p': {
      auto index = ParseHex(p.substr(1));
      // The index is capped before the cast: 0x100000000 cut to 32 bits would read register 0,
      // while 2^20 is past any layout and gives E01.
      auto value = index ? Register((unsigned)std::min<uint64_t>(*index, 1u << 20)) : std::nullopt;
      *reply = value ? *value : "E01";
      return false;
    }
    case 'P': {
      size_t eq = p.find('=');
      auto index = eq == std::string::npos ? std::nullopt : ParseHex(p.substr(1, eq - 1));
      *reply = index && SetRegister((unsigned)std::min<uint64_t>(*index, 1u << 20), p.substr(eq + 1)) ? "OK" : "E01";
      return false;
    }
    case 'm': {
      size_t comma = p.find(',');
      auto addr = comma == std::string::npos ? std::nullopt : ParseHex(p.substr(1, comma - 1));
      auto len = comma == std::string::npos ? std::nullopt : ParseHex(p.substr(comma + 1));
      *reply = addr && len ? ReadMemory(*addr, *len) : "E01";
      return false;
    }
    case 'M': {
      size_t comma = p.find(','), colon = p.find(':');
      // The form is ADDR,LENGTH:DATA, so the comma must come before the colon. Otherwise the
      // length taken between them would be nonsense.
      if (comma == std::string::npos || colon == std::string::npos || colon < comma) {
        *reply = "E01";
        return false;
      }
      auto addr = ParseHex(p.substr(1, comma - 1));
      auto len = ParseHex(p.substr(comma + 1, colon - comma - 1));
      *reply = addr && len ? WriteMemory(*addr, *len, p.substr(colon + 1)) : "E01";
      return false;
    }
    case 'Z':
    case 'z':
      *reply = Breakpoint(p[0] == 'Z', p.substr(1));
      return false;
    case 'c':
      if (!resume_at(1)) {
        *reply = "E01";
        return false;
      }
      *resume = Resume::Continue;
      return true;
    case 's':
      if (!resume_at(1)) {
        *reply = "E01";
        return false;
      }
      *resume = Resume::Step;
      return true;
    case 'C':
    case 'S': {
      // Cxx[;addr]: the signal means nothing to the guest.
      size_t semi = p.find(';');
      if (semi != std::string::npos && !resume_at(semi + 1)) {
        *reply = "E01";
        return false;
      }
      *resume = p[0] == 'C' ? Resume::Continue : Resume::Step;
      return true;
    }
    // Only clears the stops and asks to run freely. Stop sends the OK and closes the connection.
    case 'D':
      breakpoints_.clear();
      watches_.clear();
      access_breaks_.clear();
      *resume = Resume::Free;
      return true;
    case 'k':
      // A kill gets no reply. The client is dropped first, then the exception leaves Serve and
      // Stop without returning to their loops.
      client_.reset();
      resume_ = Resume::Free;
      throw EmulationFault("the debugger ended the run");
    // Thread selection and "is this thread alive" are always confirmed, as the guest is presented
    // as the single thread 1.
    case 'H':
    case 'T':
      *reply = "OK";
      return false;
    default:
      break;
  }
  if (p.rfind("qSupported", 0) == 0) {
    *reply = "PacketSize=" + [] {
      std::ostringstream s;
      // PacketSize is read as hex by the client, hence std::hex.
      s << std::hex << kMaxPacket;
      return s.str();
    }() + ";qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+";
  } else if (p == "QStartNoAckMode") {
    *reply = "OK";
    // Stop makes the change once the OK has gone out.
    client_->ack_off_after_reply = true;
  } else if (p.rfind("qXfer:features:read:", 0) == 0) {
    *reply = Features(p.substr(std::strlen("qXfer:features:read:")));
  } else if (p == "qAttached") {
    *reply = "1";
  } else if (p == "qC") {
    *reply = "QC1";
  } else if (p == "qfThreadInfo") {
    *reply = "m1";
  } else if (p == "qsThreadInfo") {
    *reply = "l";
  } else if (p == "qOffsets") {
    if (target_.images.empty()) {
      *reply = "";
    } else {
      std::ostringstream s;
      // The image moves as a whole, so text, data and bss share one offset. The subtraction is
      // unsigned and wraps for an image loaded below its base, which still adds up correctly.
      uint64_t o = target_.images[0].loaded_at - target_.images[0].image_base;
      s << std::hex << "Text=" << o << ";Data=" << o << ";Bss=" << o;
      *reply = s.str();
    }
  } else if (p == "qSymbol::") {
    *reply = "OK";
  } else if (p.rfind("qRcmd,", 0) == 0) {
    // The command text arrives as hex digits: "clock" is 636c6f636b.
    auto bytes = ParseHexBytesExact(p.substr(6));
    if (!bytes) {
      *reply = "E01";
    } else {
      std::string out = Monitor(std::string(bytes->begin(), bytes->end()));
      *reply = out.empty() ? "OK" : HexText(out.substr(0, kMaxPacket / 2 - 16));
    }
  }
  // Packets not matched above leave the reply empty, so the client treats them as unsupported.
  return false;
}

}  // namespace emu
