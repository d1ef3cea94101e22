// The GDB stub against a hostile client: malformed packets, bad checksums,
// reads and writes outside guest memory, huge lengths, a client that goes
// away mid-packet. The processor runs a few instructions in its own thread
// while the test plays the client over a socket pair; the run must end as
// it would without a client, and host memory next to the guest's must stay
// out of reach.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "emu/cpu.h"
#include "emu/gdb_stub.h"

namespace {

struct Pages {
  explicit Pages(size_t n) : size(n) {
    void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    p = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
  }
  ~Pages() {
    if (p) munmap(p, size);
  }
  uint64_t at() const { return (uint64_t)(uintptr_t)p; }
  uint8_t* p;
  size_t size;
};

std::string Hex(uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "%llx", (unsigned long long)v);
  return s;
}

std::string Packet(const std::string& payload) {
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + payload + tail;
}

// A guest of three pages: code (read + execute), data (read + write), a
// stack; beside them host memory the guest has not been given.
class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(code_.p && data_.p && stack_.p && secret_.p);
    // mov rax, 42; mov [rdx], al; nop; nop; ret (rdx: the data page)
    const uint8_t program[] = {0x48, 0xC7, 0xC0, 0x2A, 0x00, 0x00, 0x00, 0x88, 0x02, 0x90, 0x90, 0xC3};
    std::memcpy(code_.p, program, sizeof program);
    // At +0x40: dec rcx; jnz +0x40; jmp +0 (rcx: the first argument)
    const uint8_t loop[] = {0x48, 0xFF, 0xC9, 0x75, 0xFB, 0xE9, 0xB6, 0xFF, 0xFF, 0xFF};
    std::memcpy(code_.p + 0x40, loop, sizeof loop);
    std::memset(secret_.p, 0x5A, secret_.size);
    cpu_.Map(code_.at(), code_.p, code_.size, emu::Cpu::kRead | emu::Cpu::kExec, "code");
    cpu_.MapIdentity(data_.p, data_.size, emu::Cpu::kRead | emu::Cpu::kWrite, "data");
    cpu_.MapIdentity(stack_.p, stack_.size, emu::Cpu::kRead | emu::Cpu::kWrite, "stack");
    cpu_.set_stack(stack_.at() + stack_.size - 64);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    stub_ = emu::GdbStub::Connected(fds[1]);
    stub_->Attach(cpu_, {});
    runner_ = std::thread([this] {
      try {
        result_ = cpu_.Call(code_.at() + (loops_ ? 0x40 : 0), {loops_, data_.at()});
      } catch (const std::exception& e) {
        fault_ = e.what();
      }
    });
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    if (runner_.joinable()) runner_.join();
  }
  // Sends `raw`, returns what came back: "-", or "+" and a whole packet's
  // payload, or what arrived before the stub fell silent for a second.
  std::string Exchange(const std::string& raw) {
    if (!raw.empty() && send(client_, raw.data(), raw.size(), MSG_NOSIGNAL) != (ssize_t)raw.size()) return "send failed";
    std::string got;
    for (;;) {
      if (got == "-") return got;
      size_t hash = got.find('#');
      if (got.size() > 1 && got[0] == '+' && got[1] == '$' && hash != std::string::npos && got.size() >= hash + 3) {
        return "+" + got.substr(2, hash - 2);
      }
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return got;
      char buf[65536];
      ssize_t n = recv(client_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, (size_t)n);
    }
  }
  void Disconnect() {
    close(client_);
    client_ = -1;
  }
  // Continues to the end of the run, which the client hears of.
  void ContinueToEnd() {
    std::string c = Packet("c");
    ASSERT_EQ(send(client_, c.data(), c.size(), MSG_NOSIGNAL), (ssize_t)c.size());
    runner_.join();
    stub_->Finish(0);
    EXPECT_EQ(Exchange(""), "+W00") << "the end of the run";
    Finish();
  }
  void Finish() {
    if (runner_.joinable()) runner_.join();
    EXPECT_EQ(fault_, "");
    EXPECT_EQ(result_, 42u);
    EXPECT_EQ(data_.p[0], 42) << "the guest's own store";
    for (size_t i = 0; i < secret_.size; ++i) ASSERT_EQ(secret_.p[i], 0x5A) << "host memory changed at +" << i;
  }

  Pages code_{4096}, data_{4096}, stack_{16384}, secret_{4096};
  emu::Cpu cpu_{emu::Cpu::Arch::X64, 1000000};
  std::unique_ptr<emu::GdbStub> stub_;
  int client_ = -1;
  std::thread runner_;
  uint64_t result_ = 0;
  std::string fault_;
  uint64_t loops_ = 0;  // > 0: the run starts with a loop of that many rounds
};

class LoopingStubTest : public StubTest {
 protected:
  LoopingStubTest() { loops_ = 1ull << 40; }
};

TEST_F(StubTest, HostileClientGetsErrorsAndNeverHostMemory) {
  std::string big(emu::GdbStub::kMaxPacket + 100, 'A');
  std::string data = Hex(data_.at()), secret = Hex(secret_.at()), code = Hex(code_.at());
  struct Case {
    const char* name;
    std::string raw;
    std::string reply;  // exact
  } cases[] = {
      {"bad checksum is refused, not served", "$g#00", "-"},
      {"checksum that is not hex", "$g#zz", "-"},
      {"read of host memory beside the guest", Packet("m" + secret + ",10"), "+E14"},
      {"read at address 0", Packet("m0,4"), "+E14"},
      {"read at the top of the address space", Packet("mffffffffffffffff,10"), "+E14"},
      {"read that wraps around", Packet("m" + Hex(data_.at() + 4095) + ",ffffffffffffffff"), "+00"},
      {"address of more than 64 bits", Packet("m1ffffffffffffffff,1"), "+E01"},
      {"read with no length", Packet("m" + data), "+E01"},
      {"read that is not hex", Packet("mzz,4"), "+E01"},
      {"write to host memory beside the guest", Packet("M" + secret + ",4:41414141"), "+E14"},
      {"write to the guest's code (read + execute only)", Packet("M" + code + ",1:cc"), "+E14"},
      {"write whose length is not its data", Packet("M" + data + ",ffffffffffffffff:00"), "+E01"},
      {"write with odd hex", Packet("M" + data + ",1:0"), "+E01"},
      {"write of no colon", Packet("M" + data + ",1"), "+E01"},
      {"register past the last", Packet("pffff"), "+E01"},
      {"register write of the wrong size", Packet("P0=00"), "+E01"},
      {"segment register to another selector", Packet("P12=ffff0000"), "+E01"},
      {"all registers, too short", Packet("G00"), "+E01"},
      {"watchpoint of 2^40 bytes", Packet("Z2," + data + ",10000000000"), "+E01"},
      {"breakpoint of an unknown type", Packet("Z9," + data + ",1"), "+E01"},
      {"breakpoint with no address", Packet("Z0"), "+E01"},
      {"target description out of range", Packet("qXfer:features:read:target.xml:ffffff,10"), "+l"},
      {"other annex", Packet("qXfer:features:read:../../etc/passwd:0,10"), "+E00"},
      {"monitor command that is not hex", Packet("qRcmd,zz"), "+E01"},
      {"packet longer than PacketSize", "$" + big + "#00", "+E01"},
      {"unknown packet", Packet("vFile:open:2f6574632f706173737764,0,0"), "+"},
      {"noise between packets, then a good one", "garbage+++" + Packet("?"), "+S05"},
      // Still serving, and serving the guest's memory.
      {"read of guest data", Packet("m" + data + ",1"), "+00"},
      {"read of guest code", Packet("m" + code + ",3"), "+48c7c0"},
      {"write of guest data", Packet("M" + Hex(data_.at() + 8) + ",2:beef"), "+OK"},
      {"the write is there", Packet("m" + Hex(data_.at() + 8) + ",2"), "+beef"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(c.raw), c.reply) << c.name;
  ContinueToEnd();
}

// A client that goes away in the middle of a packet is a detach: the run
// goes on to its end.
TEST_F(StubTest, ClientGoneMidPacketLetsTheRunEnd) {
  std::string partial = "$m" + Hex(data_.at()) + ",1";
  ASSERT_EQ(send(client_, partial.data(), partial.size(), MSG_NOSIGNAL), (ssize_t)partial.size());
  Disconnect();
  Finish();
}

// Steps, watchpoints and breakpoints stop where they should: a watchpoint on
// guest data after the store, a breakpoint before its instruction.
TEST_F(StubTest, StepWatchpointBreakpoint) {
  auto rip = [&](uint64_t offset) {
    uint64_t pc = code_.at() + offset;
    std::string hex;
    for (int i = 0; i < 8; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", (unsigned)(pc >> (8 * i)) & 0xFF);
      hex += b;
    }
    return "+" + hex;
  };
  EXPECT_EQ(Exchange(Packet("p10")), rip(0)) << "waiting before the first instruction";
  EXPECT_EQ(Exchange(Packet("s")), "+S05");
  EXPECT_EQ(Exchange(Packet("p10")), rip(7)) << "one instruction on";
  EXPECT_EQ(Exchange(Packet("p0")), "+2a00000000000000") << "rax after it";
  EXPECT_EQ(Exchange(Packet("Z2," + Hex(data_.at()) + ",1")), "+OK");
  EXPECT_EQ(Exchange(Packet("c")), "+T05watch:" + Hex(data_.at()) + ";");
  EXPECT_EQ(Exchange(Packet("p10")), rip(9)) << "after the store";
  EXPECT_EQ(Exchange(Packet("m" + Hex(data_.at()) + ",1")), "+2a");
  EXPECT_EQ(Exchange(Packet("z2," + Hex(data_.at()) + ",1")), "+OK");
  EXPECT_EQ(Exchange(Packet("Z0," + Hex(code_.at() + 10) + ",1")), "+OK");
  EXPECT_EQ(Exchange(Packet("c")), "+T05swbreak:;");
  EXPECT_EQ(Exchange(Packet("p10")), rip(10)) << "at the breakpoint, before its instruction";
  ContinueToEnd();
}

// Ctrl-C stops a running guest; the run then goes on where it was.
TEST_F(LoopingStubTest, InterruptStopsTheRunningGuest) {
  std::string c = Packet("c") + "\x03";
  ASSERT_EQ(send(client_, c.data(), c.size(), MSG_NOSIGNAL), (ssize_t)c.size());
  EXPECT_EQ(Exchange(""), "+S02");
  std::string rip = Exchange(Packet("p10"));
  ASSERT_EQ(rip.size(), 17u);
  uint64_t pc = 0;
  for (int i = 7; i >= 0; --i) pc = pc << 8 | std::stoul(rip.substr(1 + 2 * i, 2), nullptr, 16);
  EXPECT_GE(pc, code_.at() + 0x40) << "in the loop";
  EXPECT_LT(pc, code_.at() + 0x45);
  EXPECT_EQ(Exchange(Packet("P2=0100000000000000")), "+OK") << "rcx = 1: the last round";
  ContinueToEnd();
}

// The instruction bound holds with a client attached: a guest that loops
// while the client continues ends at the bound, and the client hears of it.
TEST_F(LoopingStubTest, InstructionBoundHoldsUnderTheDebugger) {
  std::string c = Packet("c");
  ASSERT_EQ(send(client_, c.data(), c.size(), MSG_NOSIGNAL), (ssize_t)c.size());
  runner_.join();
  EXPECT_NE(fault_.find("instruction limit of 1000000"), std::string::npos) << fault_;
  stub_->Finish(1);
  EXPECT_EQ(Exchange(""), "+W01");
}

}  // namespace
