// `capsule verify --image`, `linkforge-sim boot --image` and `fvpack` as a
// user meets them with hostile or oversized images: exit status (never a
// signal: the host survives), the first line of stdout, what stderr says, the
// report's named limit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "emu/file_io.h"
#include "imagewarden/testing/capsule_builder.h"
#include "sim/crypto/rsa_keys.h"

namespace {

namespace fs = std::filesystem;

// Runs the command-line tools through the shell and judges them by what they leave behind.
// SetUpTestSuite writes the key, capsules and images once into a directory named after the
// process, and TearDownTestSuite removes it. Run makes that directory current, so the tests can
// name their files without a path. Each Run overwrites the same two output files and copies them
// into an Outcome before it returns.
struct Outcome {
  int status = -1;  // -1: killed by a signal
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ImageToolsCli : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::path(testing::TempDir()) / ("image-tools-cli-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    ASSERT_TRUE(simcrypto::WritePem(iwtest::TestKeys().root.get(), Path("root_pub.pem"), false));
    ASSERT_EQ(emu::WriteWholeFile(Path("good.cap"), iwtest::StandardCapsule().Sign()), std::nullopt);
    auto big = iwtest::StandardCapsule();
    big.Grow((28u << 20) - big.bytes().size());
    ASSERT_EQ(emu::WriteWholeFile(Path("28mib.cap"), big.Sign()), std::nullopt);
    // The probe in its counted-loop mode, about 2^40 passes.
    std::vector<uint8_t> probe;
    ASSERT_EQ(emu::ReadWholeFile(IW_PROBE_IMAGE, 1u << 20, &probe), std::nullopt);
    static constexpr char kProbeMagic[] = "HIWPROBE";
    auto at = std::search(probe.begin(), probe.end(), kProbeMagic, kProbeMagic + 8);
    ASSERT_NE(at, probe.end());
    const uint64_t fields[2] = {10, 1ull << 40};
    std::memcpy(&*at + 8, fields, sizeof fields);
    ASSERT_EQ(emu::WriteWholeFile(Path("loop.efi"), probe), std::nullopt);
    // The probe in the modes of the hostile-code cases.
    WriteProbe("selfmod.efi", 17, 0);
    WriteProbe("digest.efi", 18, 0);
    for (int encoding = 0; encoding < 7; ++encoding) WriteProbe("far" + std::to_string(encoding) + ".efi", 19, encoding);
    // An image the 24-bit FFS sizes cannot hold, as the read limit allows:
    // the real driver's headers, padded.
    std::vector<uint8_t> huge;
    ASSERT_EQ(emu::ReadWholeFile(LF_IMAGE_IMAGEWARDEN, 1u << 20, &huge), std::nullopt);
    huge.resize(16u << 20, 0);
    ASSERT_EQ(emu::WriteWholeFile(Path("16mib.efi"), huge), std::nullopt);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string Path(const std::string& name) { return (*dir_ / name).string(); }
  static void WriteProbe(const std::string& name, uint64_t mode, uint64_t a) {
    std::vector<uint8_t> probe;
    ASSERT_EQ(emu::ReadWholeFile(IW_PROBE_IMAGE, 1u << 20, &probe), std::nullopt);
    static constexpr char kProbeMagic[] = "HIWPROBE";
    auto at = std::search(probe.begin(), probe.end(), kProbeMagic, kProbeMagic + 8);
    ASSERT_NE(at, probe.end());
    const uint64_t fields[3] = {mode, a, 0};
    std::memcpy(&*at + 8, fields, sizeof fields);
    ASSERT_EQ(emu::WriteWholeFile(Path(name), probe), std::nullopt);
  }

  // Single quotes carry spaces through the shell, so no argument may contain a single quote
  // itself. The tool's path must work from inside dir_, and the empty stdin keeps a tool that
  // reads it from waiting.
  static Outcome Run(const std::string& tool, const std::vector<std::string>& args) {
    std::string command = "cd '" + dir_->string() + "' && '" + tool + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " >out.txt 2>err.txt </dev/null";
    int raw = std::system(command.c_str());
    Outcome o;
    // The status is the shell's, which may report a tool ended by a signal as 128 plus the signal
    // number, such as 134 for an abort. Neither that nor -1 equals a status the tests expect.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = Slurp(*dir_ / "out.txt");
    o.err = Slurp(*dir_ / "err.txt");
    return o;
  }

  // Allocated in SetUpTestSuite and deleted in TearDownTestSuite; Path and Run dereference it, so
  // they work only between the two.
  static fs::path* dir_;
};
fs::path* ImageToolsCli::dir_ = nullptr;

TEST_F(ImageToolsCli, CapsuleVerifyImage) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* first_line;  // of stdout, or null when nothing is printed
    std::vector<const char*> err;
  };
  const std::string fv = LF_FIRMWARE_VOLUME;
  const std::vector<Row> rows = {
      {"real image accepts", {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", fv}, 0, "EFI_SUCCESS", {}},
      // Far above MaxImageSize: the driver's answer, not the host's allocator's abort.
      {"28 MiB capsule", {"verify", "28mib.cap", "--root-key", "root_pub.pem", "--image", fv}, 1,
       "EFI_SECURITY_VIOLATION", {}},
      {"a loop ends at the bound as a hang",
       {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", "loop.efi", "--max-instructions", "100000"}, 1,
       nullptr, {"loop.efi: hang in VerifyCapsule: instruction limit of 100000 reached at ImageWarden SMRAM copy+0x"}},
      {"a bound the real image fits in",
       {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", fv, "--max-instructions", "50000000"}, 0,
       "EFI_SUCCESS", {}},
      {"a zero bound", {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", fv, "--max-instructions", "0"},
       2, nullptr, {"--max-instructions"}},
      {"a bound without an image", {"verify", "good.cap", "--root-key", "root_pub.pem", "--max-instructions", "10"}, 2,
       nullptr, {"--max-instructions requires --image"}},
      {"a debugger without an image", {"verify", "good.cap", "--root-key", "root_pub.pem", "--gdb", "0"}, 2, nullptr,
       {"--gdb requires --image"}},
      {"a debugger port out of range",
       {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", fv, "--gdb", "70000"}, 2, nullptr,
       {"capsule: --gdb 70000: expected [HOST:]PORT with PORT from 0 to 65535"}},
      {"a debugger host that is a name",
       {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", fv, "--gdb", "example.invalid:1234"}, 2, nullptr,
       {"capsule: --gdb example.invalid:1234: the host must be an IPv4 address or localhost"}},
      {"a loop ends at the host time",
       {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", "loop.efi", "--host-time-limit", "0.3"}, 1,
       nullptr, {"loop.efi: hang in VerifyCapsule: host time limit of 0.3 s reached at ImageWarden SMRAM copy+0x"}},
      {"a zero host time", {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", fv, "--host-time-limit", "0"},
       2, nullptr, {"--host-time-limit"}},
      {"a host time without an image",
       {"verify", "good.cap", "--root-key", "root_pub.pem", "--host-time-limit", "10"}, 2, nullptr,
       {"--host-time-limit requires --image"}},
      // Code is not writable.
      {"a loop storing over its own next instruction",
       {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", "selfmod.efi"}, 1, nullptr,
       {"selfmod.efi: VerifyCapsule: store to code at ImageWarden SMRAM copy+0x",
        "(ImageWarden SMRAM copy .text, read+execute)"}},
      {"a digest written over code", {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", "digest.efi"}, 1,
       nullptr, {"digest.efi: VerifyCapsule: HashData: the digest output at ImageWarden SMRAM copy+0x",
                 "is not writable: code (ImageWarden SMRAM copy .text, read+execute)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = Run(CAPSULE_TOOL, row.args);
    EXPECT_EQ(o.status, row.status) << o.out << o.err;
    if (row.first_line) {
      EXPECT_EQ(o.out.substr(0, o.out.find('\n')), row.first_line) << o.out;
    } else {
      EXPECT_EQ(o.out, "");
    }
    for (const char* e : row.err) EXPECT_NE(o.err.find(e), std::string::npos) << o.err;
  }
}

// Far CALL and far JMP through a register (FF /3, FF /5 with a register
// operand) make the emulator library abort while it translates: in both
// tools the run ends as a hang naming that, at the block's guest address.
TEST_F(ImageToolsCli, FarBranchesThroughARegisterEndTheRunAsAHang) {
  struct Row {
    std::string encoding;
    std::vector<std::string> args;
    const char* where;
  };
  std::vector<Row> rows;
  const char* ia32[] = {"ff d8", "ff de", "ff e8", "ff ee"};
  for (int i = 0; i < 4; ++i) {
    rows.push_back({std::string("IA-32 ") + ia32[i],
                    {"boot", "--image", LF_HOSTILE_PEIM, "--set", "policy.Revision=" + std::to_string(113 + i), "--json",
                     "report.json"},
                    "LinkForge+0x"});
  }
  const char* x64[] = {"ff d8", "ff de", "ff e8", "ff ee", "48 ff ee", "48 ff de", "41 ff eb"};
  for (int i = 0; i < 7; ++i) {
    rows.push_back({std::string("x64 ") + x64[i],
                    {"verify", "good.cap", "--root-key", "root_pub.pem", "--image", "far" + std::to_string(i) + ".efi"},
                    "ImageWarden SMRAM copy+0x"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoding);
    bool boot = row.args[0] == "boot";
    fs::remove(Path("report.json"));
    Outcome o = Run(boot ? LINKFORGE_SIM : CAPSULE_TOOL, row.args);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const std::string said = std::string("the emulator library aborted (SIGABRT) at ") + row.where;
    if (boot) {
      auto report = nlohmann::json::parse(Slurp(Path("report.json")), nullptr, false);
      ASSERT_FALSE(report.is_discarded()) << o.err;
      EXPECT_EQ(report["hang"]["limit"], "emulator library aborted");
      EXPECT_EQ(report["hang"]["where"].get<std::string>().rfind(row.where, 0), 0u) << report["hang"];
      EXPECT_NE(o.out.find("HANG: " + said), std::string::npos) << o.out;
    } else {
      EXPECT_NE(o.err.find("hang in VerifyCapsule: " + said), std::string::npos) << o.err;
    }
    EXPECT_EQ(o.err.find("tcg"), std::string::npos) << "the dead run's output was passed on: " << o.err;
  }
}

// The LinkForge image's sections keep their permissions in flash: a store
// to its code and a call into its read-only data end the boot as a fault
// naming the section (the report's FAULT line), exit 1, and the host
// survives to say so.
TEST_F(ImageToolsCli, LinkForgeCodeIsNotWritableNorDataExecutable) {
  struct Row {
    const char* name;
    int revision;
    std::vector<std::string> said;
  };
  const Row rows[] = {
      {"a loop storing over its own next instruction", 110,
       {"store to code at LinkForge+0x", "(LinkForge .text, read+execute)", "by the instruction at LinkForge+0x"}},
      {"a call into its read-only data", 112, {"instruction fetch from LinkForge .rdata (read) at LinkForge+0x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = Run(LINKFORGE_SIM, {"boot", "--image", LF_HOSTILE_PEIM, "--set",
                                    "policy.Revision=" + std::to_string(row.revision)});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    // The report ends with the fault, as it ends with a hang.
    const size_t fault = o.out.find("FAULT: ");
    ASSERT_NE(fault, std::string::npos) << o.out << o.err;
    for (const std::string& part : row.said) EXPECT_NE(o.out.find(part, fault), std::string::npos) << o.out;
    EXPECT_EQ((o.out + o.err).find("emulator library"), std::string::npos)
        << "the in-process check, not the second wall: " << o.out << o.err;
  }
}

// A boot that dies in the library after work the replay redoes: every output
// is written once, from the replay, with the boots up to the point of death;
// the store too; the boots after it are not run.
TEST_F(ImageToolsCli, ContainedBootWritesEveryOutputOnce) {
  Outcome o = Run(LINKFORGE_SIM, {"boot", "--image", LF_HOSTILE_PEIM, "--set", "policy.Revision=117", "--boots", "3",
                                  "--vars", "store.vars", "--json", "boots.json", "--timeline", "timeline.json",
                                  "--html", "page.html", "--trace", "trace.txt"});
  EXPECT_EQ(o.status, 1) << o.err;
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(o.out, "HANG: the emulator library aborted (SIGABRT) at LinkForge+0x"), 1u) << o.out;
  EXPECT_EQ(count(o.err, ", boot 1: "), 1u) << o.err;
  EXPECT_NE(o.err.find("linkforge-sim: the run ends with boot 1; boots 2 to 3 were not run"), std::string::npos)
      << o.err;
  auto boots = nlohmann::json::parse(Slurp(Path("boots.json")), nullptr, false);
  ASSERT_TRUE(boots.is_array()) << Slurp(Path("boots.json"));
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0]["hang"]["limit"], "emulator library aborted");
  EXPECT_NE(boots[0]["hang"]["message"].get<std::string>().find(" after 200"), std::string::npos) << boots[0]["hang"];
  EXPECT_FALSE(nlohmann::json::parse(Slurp(Path("timeline.json")), nullptr, false).is_discarded());
  EXPECT_NE(Slurp(Path("page.html")).find("</html>"), std::string::npos);
  EXPECT_FALSE(Slurp(Path("trace.txt")).empty());
  EXPECT_TRUE(fs::exists(Path("store.vars")));
  for (const auto& e : fs::directory_iterator(*dir_)) {
    EXPECT_NE(e.path().filename().string().rfind(".", 0), 0u) << "a temporary file was left: " << e.path();
  }
}

// A store to flash under the image, in its contained child, is reported as
// the host build reports it: every output, the fault's access, address,
// width and phase (the message adds the instruction), exit 1.
TEST_F(ImageToolsCli, FlashStoreUnderTheImageIsReported) {
  for (const char* image : {LF_IMAGE_LINKFORGE, LF_FIRMWARE_VOLUME}) {
    SCOPED_TRACE(image);
    fs::remove(Path("fault.json"));
    Outcome o = Run(LINKFORGE_SIM, {"boot", "--image", image, "--set", "policy.MchWindowBase=0xFFF08000", "--json",
                                    "fault.json", "--timeline", "fault-timeline.json"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.out.find("\nFAULT: write to read-only memory (flash) at flash+0xdf00 (4 bytes) by the instruction at "
                         "LinkForge+0x"),
              std::string::npos)
        << o.out;
    auto report = nlohmann::json::parse(Slurp(Path("fault.json")), nullptr, false);
    ASSERT_TRUE(report.is_object()) << o.err;
    nlohmann::json fault = report["fault"];
    fault.erase("message");
    EXPECT_EQ(fault, nlohmann::json({{"access", "write"}, {"address", 0xFFF0DF00u}, {"width", 4},
                                     {"phase", "EarlyHostBridgeSetup"}}));
    EXPECT_EQ(report["source"]["build"], "image");
    EXPECT_EQ(report["source"]["image"], image);
    EXPECT_FALSE(nlohmann::json::parse(Slurp(Path("fault-timeline.json")), nullptr, false).is_discarded());
  }
}

// A 16 MiB image would wrap the 24-bit FFS file and section sizes: refused,
// and the output is not written.
TEST_F(ImageToolsCli, FvpackRefusesWhatItsSizeFieldsCannotHold) {
  Outcome o = Run(FVPACK_TOOL, {"--linkforge", LF_IMAGE_LINKFORGE, "--imagewarden", "16mib.efi", "-o", "out.fv"});
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_NE(o.err.find("must fit the 24-bit section size"), std::string::npos) << o.err;
  // The figure is the input's own length, 16 << 20, before any header is added.
  EXPECT_NE(o.err.find("16mib.efi: 16777216 bytes"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(Path("out.fv")));
}

}  // namespace
