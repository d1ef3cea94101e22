// `capsule verify --image` and `fvpack` as a user meets them with hostile or
// oversized images: exit status, the first line of stdout, what stderr says.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emu/file_io.h"
#include "imagewarden/testing/capsule_builder.h"
#include "sim/crypto/rsa_keys.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // -1: killed by a signal
  std::string out, err;
};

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

  static Outcome Run(const std::string& tool, const std::vector<std::string>& args) {
    std::string command = "cd '" + dir_->string() + "' && '" + tool + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " >out.txt 2>err.txt </dev/null";
    int raw = std::system(command.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = Slurp(*dir_ / "out.txt");
    o.err = Slurp(*dir_ / "err.txt");
    return o;
  }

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

// A 16 MiB image would wrap the 24-bit FFS file and section sizes: refused,
// and the output is not written.
TEST_F(ImageToolsCli, FvpackRefusesWhatItsSizeFieldsCannotHold) {
  Outcome o = Run(FVPACK_TOOL, {"--linkforge", LF_IMAGE_LINKFORGE, "--imagewarden", "16mib.efi", "-o", "out.fv"});
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_NE(o.err.find("must fit the 24-bit section size"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("16mib.efi: 16777216 bytes"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(Path("out.fv")));
}

}  // namespace
