// The capsule tool as a careless user or a hostile file meets it: odd paths,
// endless inputs, encrypted keys, write errors, layouts the driver would not
// read as meant. Each row runs the built tool in a folder of prepared files,
// without a terminal, and names the exit status and what stderr must say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/crypto/rsa_keys.h"

namespace {

namespace fs = std::filesystem;

// What one run of the tool left behind, as Tool fills it. Both strings stay empty after a hang,
// because Tool returns before reading the files, and out also stays empty when the run's standard
// output was sent to a path the test chose.
struct Outcome {
  int status = -1;  // exit status; -1 for a crash, -2 for a hang
  std::string out, err;
};

// Tool applies these in the forked child, between fork and execv, so the test process keeps its
// own limits and user.
struct RunOptions {
  std::string stdout_path;     // default: a file of the run
  // The limit counts for whatever file the child writes, its captured standard output and error
  // included, so it has to leave room for the messages a test wants to read.
  rlim_t file_size_limit = 0;  // 0: none
  // This has an effect only when the tests run as root, whom file modes do not stop; an ordinary
  // user is already held to them.
  bool as_nobody = false;      // drop root, so file permissions hold
};

// A file that cannot be opened reads as an empty string, the same as an empty file. A comparison
// of two Slurp results therefore says nothing about whether the files exist.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder is prepared once and shared by the tests of this suite, which add their own files to
// it. A test that alters good.cap, image.bin or a key changes what the tests after it see, and a
// new file name must not clash with one another test expects to be absent.
class CapsuleCli : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes running at the same time apart; the next
    // line clears what an earlier process with the same id may have left.
    dir_ = new fs::path(fs::path(testing::TempDir()) / ("capsule-cli-" + std::to_string(getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "folder");
    fs::permissions(*dir_, fs::perms::all);  // the unprivileged runs read the prepared files
    // The keys are new in each run of the suite, so an expected fingerprint or signature has to be
    // computed from the key files and cannot be written down as a constant.
    simcrypto::Pkey root = simcrypto::GenerateRsa2048();
    simcrypto::Pkey sign = simcrypto::GenerateRsa2048();
    ASSERT_TRUE(simcrypto::WritePem(root.get(), Path("root.pem"), true));
    ASSERT_TRUE(simcrypto::WritePem(root.get(), Path("root_pub.pem"), false));
    ASSERT_TRUE(simcrypto::WritePem(sign.get(), Path("sign.pem"), true));
    // The same key under a pass phrase, as `openssl genpkey -aes256` writes it.
    FILE* f = std::fopen(Path("encrypted.pem").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    static char phrase[] = "secret";
    // The length 6 counts the phrase without its terminating null. Since the phrase is handed over
    // here, OpenSSL needs no callback and asks for nothing while writing the file.
    ASSERT_EQ(PEM_write_PKCS8PrivateKey(f, sign.get(), EVP_aes_256_cbc(), phrase, 6, nullptr, nullptr), 1);
    std::fclose(f);
    {
      std::vector<char> image(8192);
      // Each byte is 7 more than the one before it, modulo 256. "$" (0x24) and "F" (0x46) are 0x22
      // apart, so the pattern cannot contain "$FID" by chance, and the records in these images are
      // the ones put there on purpose.
      for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 1);
      Write("image.bin", std::string(image.begin(), image.end()));
      std::string holding(image.begin(), image.end());
      // The explicit length 12 (4 for "$FID", 3 zeros, 5 for the tag) is needed because the string
      // would otherwise end at the first zero. At offset 0 this record lies ahead of the one
      // layout.toml asks for at 16.
      holding.replace(0, 12, std::string("$FID\0\0\0OTHER", 12));  // an old record at offset 0
      Write("image_with_fid.bin", holding);
      // 0x400800 is 4196352, the same figure the refusal is expected to print as MaxImageSize. The
      // two numbers have to change together.
      Write("big.bin", std::string(0x400800, '\x5A'));
    }
    // The two areas cover the 8192 bytes of image.bin exactly. The first is signed and asks for a
    // record at 16, which takes bytes 16 to 27; ExtractGivesBackTheExactImage relies on that place
    // and on there being two areas.
    Write("layout.toml", "[[area]]\noffset = 0\nsize = 4096\nsigned = true\nfid = 16\n\n"
                         "[[area]]\noffset = 4096\nsize = 4096\n");
    // fid counts from the start of its area. Area 0 puts its 12-byte record at image offset 16, up
    // to 27; area 1 puts its own at 8 + 12 = 20, up to 31, so the two share bytes 20 to 27.
    Write("overlap.toml", "[[area]]\noffset = 0\nsize = 4096\nsigned = true\nfid = 16\n\n"
                          "[[area]]\noffset = 8\nsize = 64\nsigned = true\nfid = 12\n");
    // Area 1's record at image offset 96 is also a word of area 0, where its tag crosses area 0's end.
    Write("crossing.toml", "[[area]]\noffset = 0\nsize = 100\nsigned = true\n\n"
                           "[[area]]\noffset = 96\nsize = 64\nsigned = true\nfid = 0\n");
    Write("big.toml", "[[area]]\noffset = 0\nsize = 4096\nsigned = true\nfid = 16\n");
    // The key has 31001 parts, one "a" and 31000 times ".a", far above the 32 the tool accepts. It
    // stands on the fourth line of the file, which is where the expected message "deep.toml:4"
    // gets its number.
    Write("deep.toml", "[[area]]\noffset = 0\nsize = 16\n" + std::string("a") + [] {
      std::string key;
      for (int i = 0; i < 31000; ++i) key += ".a";
      return key;
    }() + " = 1\n");
    // With no permission bits set, only a run without root's rights fails to open this file, so
    // the rows that use it also set as_nobody.
    Write("unreadable.bin", "x");
    fs::permissions(Path("unreadable.bin"), fs::perms::none);
    // A copy inside the folder lets a row pass the driver as a bare file name, which the tool must
    // find in its working folder.
    fs::copy_file(IW_DRIVER_PATH, Path("imagewarden.so"));
    // The tool under test builds the capsule most other tests start from, with the tool's default
    // tag. It can run here because dir_ and the files it reads already exist; a build that fails
    // ends the setup at this point.
    ASSERT_EQ(Tool({"build", "--image", "image.bin", "--layout", "layout.toml", "--root-key", "root.pem",
                    "--signing-key", "sign.pem", "-o", "good.cap"})
                  .status,
              0);
    // A capsule whose name is not UTF-8 (JSON cannot name it).
    fs::copy_file(Path("good.cap"), Path("odd\xff.cap"));
    // Mode 0644 whatever the writers of these files chose, so that a run without root's rights is
    // stopped by unreadable.bin and not by a key or the image.
    for (const char* name : {"root.pem", "root_pub.pem", "sign.pem", "encrypted.pem", "good.cap", "image.bin"}) {
      fs::permissions(Path(name), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // An absolute path, for the test process, whose working folder is a different one. The tool's
  // arguments can be bare names because Tool changes into the folder first.
  static std::string Path(const std::string& name) { return (*dir_ / name).string(); }
  static void Write(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a following Tool call reads it. An existing file is replaced.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

  // Runs the tool in the prepared folder with stdin closed, in a new session
  // (no controlling terminal to prompt on), bounded in time.
  static Outcome Tool(const std::vector<std::string>& args, const RunOptions& options = {}) {
    // The counter gives each run its own .out and .err file. They stay in the folder until the
    // suite ends, which a test that counts the folder's entries must allow for.
    static int run = 0;
    const std::string tag = std::to_string(++run);
    const std::string out_path = options.stdout_path.empty() ? Path("run-" + tag + ".out") : options.stdout_path;
    const std::string err_path = Path("run-" + tag + ".err");
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      // The child reports its own failures as 120, 121, 122 and 127, apart from the 0, 1 and 2
      // that rows expect, so a broken harness is not taken for an answer of the tool. _exit skips
      // the exit handlers and the buffered output copied from the test process.
      if (chdir(dir_->c_str()) != 0) _exit(120);
      // open returns the lowest free descriptor, so the output file opened next becomes descriptor
      // 0, write-only. A tool that tries to read its standard input gets an error at once instead
      // of waiting.
      close(0);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out < 0 || err < 0) _exit(121);
      dup2(out, 1);
      dup2(err, 2);
      if (options.file_size_limit != 0) {
        // Going over the limit raises SIGXFSZ, which would kill the tool. Ignored, the signal lets
        // write fail with EFBIG, the error the test wants reported. Both the ignored signal and
        // the limit survive execv.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{options.file_size_limit, options.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      // The group goes first, because after setuid the process no longer has the right to change
      // it. Both come after chdir and the two opens, which still run with the original rights.
      if (options.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(122);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(CAPSULE_TOOL));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer. The pointers before it refer to
      // the strings in args, which live until the process image is replaced.
      argv.push_back(nullptr);
      execv(CAPSULE_TOOL, argv.data());
      _exit(127);
    }
    Outcome r;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With WNOHANG, 0 means the child is still running. Polling every 5 ms keeps the 30-second
    // limit in the test's hands, so a tool that reads /dev/zero without end becomes status -2 and
    // not a stuck suite.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // This second wait collects the killed child, which would otherwise remain as a zombie.
        waitpid(pid, &status, 0);
        r.status = -2;
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal has no exit status and becomes -1, which no row expects, so a
    // crash fails the row even where the message it printed was right.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A path chosen by the test is not read back: /dev/full, for one, returns zeros without end.
    if (options.stdout_path.empty()) r.out = Slurp(out_path);
    r.err = Slurp(err_path);
    return r;
  }

  static fs::path* dir_;
};
fs::path* CapsuleCli::dir_ = nullptr;

// One run of the tool and what it must answer. The tables share a pattern of statuses: 0 for
// success, 1 when a capsule is judged and rejected, 2 when the command line, an input or an output
// is at fault. The loops over the attach and extract tables pass args alone to Tool, so options
// set in those rows have no effect.
struct Row {
  const char* name;
  std::vector<std::string> args;
  int exit;
  std::vector<std::string> message;  // each must appear on stderr
  RunOptions options = {};
};

// The arguments of a build that would succeed, with changes given as pairs of option and value.
// {"--image", "folder"} replaces image.bin, since --image is already there; {"--tag", "ABCD"} is
// appended. An empty value appends the option alone, as for --allow-oversize, and a last item
// without a partner is ignored.
std::vector<std::string> BuildWith(std::vector<std::string> changes) {
  std::vector<std::string> args = {"build", "--image", "image.bin", "--layout", "layout.toml", "--root-key",
                                   "root.pem", "--signing-key", "sign.pem", "-o", "new.cap"};
  for (size_t i = 0; i + 1 < changes.size(); i += 2) {
    auto it = std::find(args.begin(), args.end(), changes[i]);
    if (it != args.end()) {
      *(it + 1) = changes[i + 1];
    } else {
      args.push_back(changes[i]);
      if (!changes[i + 1].empty()) args.push_back(changes[i + 1]);
    }
  }
  return args;
}

TEST_F(CapsuleCli, BadPathsAndInputs) {
  // The reasons come from the C library, as the tool's messages are expected to, so the rows do
  // not depend on how one library words them.
  const std::string no_such = std::strerror(ENOENT);
  const std::string is_dir = std::strerror(EISDIR);
  const std::string denied = std::strerror(EACCES);
  RunOptions nobody;
  nobody.as_nobody = true;
  // Some rows rest on exact values. 18446744073709551616 is 2 to the 64th, one more than a 64-bit
  // unsigned number holds. 0x1000 is 4096, less than good.cap, which carries an 8192-byte image,
  // so the option is accepted and the capsule fails it with status 1. In odd\xff.cap the bad byte
  // follows three letters, hence offset 3.
  const Row rows[] = {
      // A directory, a missing or an unreadable file: exit 2, the path and the system's reason.
      {"inspect_directory", {"inspect", "folder"}, 2, {"folder: cannot read the input: " + is_dir}},
      {"verify_directory", {"verify", "folder", "--root-key", "root_pub.pem"}, 2, {"folder: cannot read the input: " + is_dir}},
      {"verify_key_directory", {"verify", "good.cap", "--root-key", "folder"}, 2, {"folder: cannot read the input: " + is_dir}},
      {"inspect_key_directory", {"inspect", "good.cap", "--root-key", "folder"}, 2, {"folder: cannot read the input: " + is_dir}},
      {"build_image_directory", BuildWith({"--image", "folder"}), 2, {"folder: cannot read the input: " + is_dir}},
      {"build_layout_directory", BuildWith({"--layout", "folder"}), 2, {"folder: cannot read the input: " + is_dir}},
      {"build_root_key_directory", BuildWith({"--root-key", "folder"}), 2, {"folder: cannot read the input: " + is_dir}},
      {"build_signing_key_directory", BuildWith({"--signing-key", "folder"}), 2, {"folder: cannot read the input: " + is_dir}},
      {"verify_missing", {"verify", "nope.cap", "--root-key", "root_pub.pem"}, 2, {"nope.cap: cannot read the input: " + no_such}},
      {"build_missing_image", BuildWith({"--image", "nope.bin"}), 2, {"nope.bin: cannot read the input: " + no_such}},
      {"inspect_unreadable", {"inspect", "unreadable.bin"}, 2, {"unreadable.bin: cannot read the input: " + denied}, nobody},
      {"build_unreadable_image", BuildWith({"--image", "unreadable.bin", "-o", "/tmp/never.cap"}), 2,
       {"unreadable.bin: cannot read the input: " + denied}, nobody},
      // Endless inputs stop at a size limit.
      {"inspect_dev_zero", {"inspect", "/dev/zero"}, 2, {"/dev/zero: the input is larger than"}},
      {"verify_dev_zero", {"verify", "/dev/zero", "--root-key", "root_pub.pem"}, 2, {"/dev/zero: the input is larger than"}},
      {"verify_key_dev_zero", {"verify", "good.cap", "--root-key", "/dev/zero"}, 2, {"/dev/zero: the input is larger than"}},
      {"build_image_dev_zero", BuildWith({"--image", "/dev/zero"}), 2, {"/dev/zero: the input is larger than"}},
      {"build_layout_dev_zero", BuildWith({"--layout", "/dev/zero"}), 2, {"/dev/zero: the input is larger than"}},
      // A key under a pass phrase: a clear message, never a prompt.
      {"build_encrypted_signing_key", BuildWith({"--signing-key", "encrypted.pem"}), 2,
       {"encrypted.pem: encrypted keys are not supported"}},
      {"build_encrypted_root_key", BuildWith({"--root-key", "encrypted.pem"}), 2,
       {"encrypted.pem: encrypted keys are not supported"}},
      {"verify_encrypted_root_key", {"verify", "good.cap", "--root-key", "encrypted.pem"}, 2,
       {"encrypted.pem: encrypted keys are not supported"}},
      // A layout key nested deep enough to overflow the TOML parser's stack.
      {"build_deep_layout_key", BuildWith({"--layout", "deep.toml"}), 2, {"deep.toml:4: key with more than 32"}},
      // Messages of the command line.
      {"unknown_subcommand", {"frob", "good.cap"}, 2, {"unknown subcommand \"frob\""}},
      {"max_size_not_a_number", {"inspect", "good.cap", "--max-size", "abc"}, 2, {"'abc' is not a number"}},
      {"max_size_negative", {"inspect", "good.cap", "--max-size", "-1"}, 2, {"'-1' is negative"}},
      {"max_size_out_of_range", {"inspect", "good.cap", "--max-size", "18446744073709551616"}, 2, {"out of range"}},
      {"max_size_hex", {"inspect", "good.cap", "--max-size", "0x1000"}, 1, {}},  // a valid limit, below the capsule
      // A name JSON cannot hold is refused for --json alone, before anything is written; the text reading takes it.
      {"inspect_json_of_a_name_not_utf8", {"inspect", "odd\xff.cap", "--json", "reading.json"}, 2,
       {"capsule: --json: the capsule's path odd\\xFF.cap: byte 0xFF at offset 3 is not UTF-8 text"}},
      {"inspect_json_to_stdout_of_a_name_not_utf8", {"inspect", "odd\xff.cap", "--json", "-"}, 2, {"is not UTF-8 text"}},
      {"inspect_text_of_a_name_not_utf8", {"inspect", "odd\xff.cap", "--html", "reading.html"}, 0, {}},
      {"driver_missing", {"verify", "good.cap", "--root-key", "root_pub.pem", "--driver", "nope.so"}, 2,
       {"nope.so: " + no_such}},
      // --driver is a path: a bare name means the file in this folder, not a library search.
      {"driver_bare_name", {"verify", "good.cap", "--root-key", "root_pub.pem", "--driver", "imagewarden.so"}, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = Tool(row.args, row.options);
    EXPECT_EQ(r.status, row.exit) << row.name << ": " << r.err;
    // A row with an empty message list checks the exit status alone.
    for (const std::string& m : row.message) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
  }
}

// What build refuses, with the file it would have written left alone.
TEST_F(CapsuleCli, BuildRefusesWhatTheDriverWouldNotReadAsMeant) {
  // In tag_not_ascii the tag is five bytes but four characters, as \xc3\xa4 encodes a single
  // letter, so counting bytes would let it through. The literal is split before "C" because C is a
  // hex digit and would otherwise be read as part of the escape.
  const Row rows[] = {
      {"tag_four_characters", BuildWith({"--tag", "ABCD"}), 2, {"exactly 5 characters"}},
      {"tag_six_characters", BuildWith({"--tag", "ABCDEF"}), 2, {"exactly 5 characters"}},
      {"tag_with_space", BuildWith({"--tag", "AB CD"}), 2, {"exactly 5 characters"}},
      {"tag_with_slash", BuildWith({"--tag", "AB/CD"}), 2, {"exactly 5 characters"}},
      {"tag_not_ascii", BuildWith({"--tag", "AB\xc3\xa4" "C"}), 2, {"exactly 5 characters"}},
      {"overlapping_records", BuildWith({"--layout", "overlap.toml"}), 2, {"overlap"}},
      {"image_holds_record_ahead", BuildWith({"--image", "image_with_fid.bin"}), 2,
       {"already holds a $FID record at image offset 0"}},
      {"requested_record_found_first_across_an_area_end", BuildWith({"--layout", "crossing.toml"}), 2,
       {"found first in area 0, where its tag runs past"}},
      {"above_max_image_size", BuildWith({"--image", "big.bin", "--layout", "big.toml"}), 2,
       {"above MaxImageSize 4196352", "--allow-oversize"}},
      {"output_is_a_directory", BuildWith({"-o", "folder"}), 2, {"folder: " + std::string(std::strerror(EISDIR))}},
      {"output_is_the_image", BuildWith({"-o", "image.bin"}), 2, {"also the --image input"}},
      {"output_is_a_device", BuildWith({"-o", "/dev/null"}), 2, {"/dev/null: not a regular file"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Read again for each row, so that a change to the image is charged to the row that made it.
    const std::string before = Slurp(Path("image.bin"));
    Outcome r = Tool(row.args, row.options);
    EXPECT_EQ(r.status, row.exit) << row.name << ": " << r.err;
    for (const std::string& m : row.message) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    // new.cap is the output BuildWith names by default. A row added here that builds successfully
    // under that name would also fail the rows after it.
    EXPECT_FALSE(fs::exists(Path("new.cap"))) << "nothing written";
    EXPECT_TRUE(Slurp(Path("image.bin")) == before) << "image.bin changed";
  }
  // The same image and layout as the refused row above, so --allow-oversize alone makes the
  // difference: the capsule is written, with a warning.
  Outcome allowed = Tool(BuildWith({"--image", "big.bin", "--layout", "big.toml", "--allow-oversize", "", "-o",
                                    "big.cap"}));
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(allowed.err.find("warning"), std::string::npos);
  // The option lifts the refusal of build, not the limit itself: the finished capsule is still
  // rejected, with status 1.
  EXPECT_EQ(Tool({"verify", "big.cap", "--root-key", "root_pub.pem"}).status, 1);
}

// Every output, standard output included, is checked: a write that does not
// arrive is a non-zero exit, and a failed build leaves the old capsule whole.
TEST_F(CapsuleCli, WriteErrorsAreReportedAndLoseNothing) {
  RunOptions full;
  // On Linux each write to /dev/full fails as if the disk had no space left. The error may surface
  // only when buffered output is flushed, so the tool has to check that step too.
  full.stdout_path = "/dev/full";
  const Row rows[] = {
      {"inspect_to_full", {"inspect", "good.cap", "--root-key", "root_pub.pem"}, 2, {"standard output"}, full},
      {"verify_to_full", {"verify", "good.cap", "--root-key", "root_pub.pem"}, 2, {"standard output"}, full},
      {"tag_to_full", {"tag"}, 2, {"standard output"}, full},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = Tool(row.args, row.options);
    EXPECT_EQ(r.status, row.exit) << row.name << ": " << r.err;
    for (const std::string& m : row.message) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
  }

  // The file system refuses the capsule's bytes (a file-size limit stands in
  // for a full disk): exit 2, the old capsule unchanged, no temporary left.
  fs::copy_file(Path("good.cap"), Path("old.cap"), fs::copy_options::overwrite_existing);
  const std::string old_bytes = Slurp(Path("old.cap"));
  // Counted after old.cap is in place and before the limited run, so a temporary file left behind
  // by the failed build would show as one entry too many.
  const size_t files_before = std::distance(fs::directory_iterator(*dir_), fs::directory_iterator());
  RunOptions limited;
  // 4096 bytes are less than the 8192-byte image inside the capsule, so the write must fail before
  // the end, yet ample for the error message, which goes to a file under the same limit.
  limited.file_size_limit = 4096;
  // The other tag makes the new capsule differ from the old one. With the default tag the build
  // would give the same bytes, and an overwritten file would pass for an untouched one.
  Outcome r = Tool(BuildWith({"--tag", "XXXXX", "-o", "old.cap"}), limited);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("old.cap: cannot write: " + std::string(std::strerror(EFBIG))), std::string::npos) << r.err;
  EXPECT_TRUE(Slurp(Path("old.cap")) == old_bytes) << "the old capsule changed";
  // The run's own .out/.err files are the only new entries.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(*dir_), fs::directory_iterator())),
            files_before + 2);

  // A good build replaces the capsule, through a symlink to its target.
  fs::create_symlink("old.cap", Path("link.cap"));
  r = Tool(BuildWith({"--tag", "XXXXX", "-o", "link.cap"}));
  EXPECT_EQ(r.status, 0) << r.err;
  // Replacing a file by renaming a new one over the given path would turn the link into a plain
  // file; the link has to survive while old.cap, its target, gets the new bytes.
  EXPECT_TRUE(fs::is_symlink(Path("link.cap")));
  EXPECT_FALSE(Slurp(Path("old.cap")) == old_bytes) << "not replaced";
  EXPECT_EQ(Tool({"verify", "old.cap", "--root-key", "root_pub.pem"}).status, 1);  // tag XXXXX: another platform
}

// The pieces of detached signing the tests put together: keys, and the
// RSASSA-PKCS1-v1_5 SHA-256 signature `openssl dgst -sha256 -sign` makes.
simcrypto::Pkey Key(const std::string& path) {
  std::string error;
  simcrypto::Pkey key = simcrypto::LoadPemKey(path, true, &error);
  // A fatal ASSERT cannot be used in a function that returns a value. The failure is recorded and
  // the empty key goes back to the caller.
  EXPECT_TRUE(key) << error;
  return key;
}
// The signing call does the hashing, so callers pass the bytes themselves. Passing a digest gives
// a signature over the digest's hash, which is how hashed_twice.sig is made.
std::string SignatureOver(const EVP_PKEY* key, const std::string& bytes) {
  const auto sig = simcrypto::SignSha256(key, {std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
  return std::string(sig.begin(), sig.end());
}

// Detached signing round trip, and every signature attach must refuse: each
// row exits 2 naming the signature and what is wrong with it, and writes
// nothing. The capsule it writes from good signatures is the one-step build's.
TEST_F(CapsuleCli, AttachChecksEverySignatureBeforeWriting) {
  simcrypto::Pkey root = Key(Path("root.pem")), sign = Key(Path("sign.pem"));
  // A key that belongs to neither role, for a well-formed signature that no key of the capsule
  // explains.
  simcrypto::Pkey other = simcrypto::GenerateRsa2048();
  ASSERT_TRUE(simcrypto::WritePem(sign.get(), Path("sign_pub.pem"), false));
  // With --to-be-signed the build gets public keys only and writes a folder holding, among others,
  // the bytes to sign, their digest, the unsigned capsule and a manifest.
  ASSERT_EQ(Tool({"build", "--image", "image.bin", "--layout", "layout.toml", "--root-key", "root_pub.pem",
                  "--signing-key", "sign_pub.pem", "--to-be-signed", "tbs"})
                .status,
            0);
  // Another capsule's set (another tag): its image bytes differ.
  ASSERT_EQ(Tool({"build", "--image", "image.bin", "--layout", "layout.toml", "--root-key", "root_pub.pem",
                  "--signing-key", "sign_pub.pem", "--tag", "OTHER", "--to-be-signed", "tbs_other"})
                .status,
            0);
  const std::string image_bytes = Slurp(Path("tbs/image.bin"));
  Write("image.sig", SignatureOver(sign.get(), image_bytes));
  // The order is fixed: root.bin contains the image signature, so attach can produce it only once
  // that signature is given. Without -o this step stops there, and the root key then signs the
  // result.
  Outcome staged = Tool({"attach", "tbs", "--signature", "image=image.sig"});
  ASSERT_EQ(staged.status, 0) << staged.err;
  const std::string root_bytes = Slurp(Path("tbs/root.bin"));
  ASSERT_EQ(root_bytes.size(), 552u);  // ImageCert, the image signature inside it
  Write("root.sig", SignatureOver(root.get(), root_bytes));

  // The bad signatures are each wrong in one respect, so each reaches its own message. This one
  // has a single bit changed and keeps its 256 bytes, so the length check passes and only the RSA
  // check can refuse it.
  std::string flipped = Slurp(Path("image.sig"));
  flipped[100] ^= 1;
  Write("flipped.sig", flipped);
  Write("short.sig", Slurp(Path("image.sig")).substr(0, 255));
  Write("long.sig", Slurp(Path("image.sig")) + "x");
  Write("empty.sig", "");
  Write("other_key.sig", SignatureOver(other.get(), image_bytes));
  Write("other_range.sig", SignatureOver(sign.get(), root_bytes));
  Write("other_capsule.sig", SignatureOver(sign.get(), Slurp(Path("tbs_other/image.bin"))));
  Write("hashed_twice.sig", SignatureOver(sign.get(), Slurp(Path("tbs/image.digest"))));
  Write("root_over_image.sig", SignatureOver(root.get(), image_bytes));

  auto attach = [](std::vector<std::string> signatures, std::string out = "signed.cap") {
    std::vector<std::string> args = {"attach", "tbs"};
    for (const std::string& s : signatures) args.insert(args.end(), {"--signature", s});
    if (!out.empty()) args.insert(args.end(), {"-o", out});
    return args;
  };
  const std::string good_root = "root=root.sig";
  const Row rows[] = {
      {"wrong_key", attach({"image=other_key.sig", good_root}), 2,
       {"image signature other_key.sig: not a signature of the signing key SHA256:"}},
      {"damaged", attach({"image=flipped.sig", good_root}), 2, {"image signature flipped.sig: not a signature of"}},
      {"another_range", attach({"image=other_range.sig", good_root}), 2,
       {"image signature other_range.sig: made with the signing key but over other bytes", "not image.bin"}},
      {"another_capsule", attach({"image=other_capsule.sig", good_root}), 2,
       {"image signature other_capsule.sig: made with the signing key but over other bytes"}},
      {"root_over_the_image_bytes", attach({"image=image.sig", "root=root_over_image.sig"}), 2,
       {"root signature root_over_image.sig: signs image.bin (the image signature's bytes), not root.bin"}},
      {"digest_hashed_again", attach({"image=hashed_twice.sig", good_root}), 2,
       {"signs the SHA-256 of image.digest (hashed twice)", "openssl pkeyutl -sign -pkeyopt digest:sha256"}},
      {"short", attach({"image=short.sig", good_root}), 2,
       {"image signature short.sig: 255 bytes; an RSA-2048 signature is 256"}},
      {"long", attach({"image=image.sig", "root=long.sig"}), 2, {"root signature long.sig: 257 bytes"}},
      {"empty", attach({"image=empty.sig", good_root}), 2, {"image signature empty.sig: 0 bytes"}},
      {"swapped", attach({"image=root.sig", "root=image.sig"}), 2,
       {"image signature root.sig: made with the root key SHA256:", "image and root swapped?"}},
      {"root_given_the_image_signature", attach({"image=image.sig", "root=image.sig"}), 2,
       {"root signature image.sig: made with the signing key"}},
      {"missing_root", attach({"image=image.sig"}), 2, {"missing the root signature for signed.cap"}},
      {"missing_image", attach({good_root}), 2, {"missing the image signature"}},
      {"missing_both", attach({}), 2, {"no --signature given"}},
      {"missing_file", attach({"image=nope.sig", good_root}), 2, {"image signature: nope.sig: cannot read the input"}},
      {"unknown_name", attach({"image=image.sig", good_root, "extra=root.sig"}), 2,
       {"--signature extra=...: no such signature"}},
      {"given_twice", attach({"image=image.sig", "image=image.sig", good_root}), 2, {"--signature image given twice"}},
      {"not_name_equals_file", attach({"image.sig"}), 2, {"--signature 'image.sig': give NAME=FILE"}},
      {"output_is_a_signature", attach({"image=image.sig", good_root}, "root.sig"), 2,
       {"root.sig: the output is also the root signature"}},
      {"output_is_the_unsigned_capsule", attach({"image=image.sig", good_root}, "tbs/capsule.unsigned"), 2,
       {"the output is the folder's capsule.unsigned"}},
      {"not_a_set", {"attach", "folder", "--signature", "image=image.sig"}, 2, {"folder/manifest.json: cannot read"}},
  };
  // Taken once before the loop, unlike root.sig, which is read again for each row. Both files are
  // named as the output by a row, and both must come through unchanged.
  const std::string unsigned_before = Slurp(Path("tbs/capsule.unsigned"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root_sig = Slurp(Path("root.sig"));
    Outcome r = Tool(row.args);
    EXPECT_EQ(r.status, row.exit) << r.err;
    for (const std::string& m : row.message) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    // One newline means one line of message: attach must not add a second complaint or the crypto
    // library's error text.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // This holds for all rows because the successful attach that creates signed.cap comes after
    // the loop.
    EXPECT_FALSE(fs::exists(Path("signed.cap")));
    EXPECT_TRUE(Slurp(Path("root.sig")) == root_sig);
    EXPECT_TRUE(Slurp(Path("tbs/capsule.unsigned")) == unsigned_before);
  }
  // A folder whose capsule is not the manifest's (another set's copied in).
  fs::copy(Path("tbs"), Path("tbs_mixed"), fs::copy_options::recursive);
  // The manifest now describes the capsule of one set while the folder holds that of another,
  // though each file is well formed by itself.
  fs::copy_file(Path("tbs_other/capsule.unsigned"), Path("tbs_mixed/capsule.unsigned"),
                fs::copy_options::overwrite_existing);
  Outcome mixed = Tool({"attach", "tbs_mixed", "--signature", "image=image.sig", "--signature", good_root, "-o", "x.cap"});
  EXPECT_EQ(mixed.status, 2);
  EXPECT_NE(mixed.err.find("not the capsule the manifest was written for"), std::string::npos) << mixed.err;

  // Folders whose manifest or capsule is not a set's: exit 2, never a crash.
  const std::pair<const char*, const char*> manifests[] = {
      {"not JSON", "{"},
      {"another version", R"({"to_be_signed": 2})"},
      {"a name that is a number", nullptr},
  };
  // A null text stands for the case that is made from the real manifest, so it differs from a
  // valid one in a single value.
  for (auto [what, text] : manifests) {
    SCOPED_TRACE(what);
    // The copy that follows gives no overwrite option and would throw on files left from the case
    // before.
    fs::remove_all(Path("tbs_bad"));
    fs::copy(Path("tbs"), Path("tbs_bad"), fs::copy_options::recursive);
    std::string manifest = Slurp(Path("tbs/manifest.json"));
    if (text == nullptr) {
      // 15 is the length of "name": "image" with its quotes, colon and space. If the manifest is
      // ever spaced differently, find returns npos and replace throws, so the case cannot quietly
      // test an unchanged manifest.
      manifest.replace(manifest.find("\"name\": \"image\""), 15, "\"name\": 5");
    } else {
      manifest = text;
    }
    Write("tbs_bad/manifest.json", manifest);
    Outcome r = Tool({"attach", "tbs_bad", "--signature", "image=image.sig", "--signature", good_root, "-o", "x.cap"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("tbs_bad/manifest.json: "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("x.cap")));
  }

  Outcome done = Tool(attach({"image=image.sig", good_root}));
  ASSERT_EQ(done.status, 0) << done.err;
  // RSASSA-PKCS1-v1_5 uses no random input, so the same key over the same bytes gives the same
  // signature and the two ways of building can be compared byte for byte. A randomised scheme such
  // as PSS would break this comparison.
  EXPECT_TRUE(Slurp(Path("signed.cap")) == Slurp(Path("good.cap"))) << "not the one-step build's capsule";
  // A new set in the same folder removes the earlier set's root bytes.
  ASSERT_EQ(Tool({"build", "--image", "image.bin", "--layout", "layout.toml", "--root-key", "root_pub.pem",
                  "--signing-key", "sign_pub.pem", "--tag", "OTHER", "--to-be-signed", "tbs"})
                .status,
            0);
  // The old root.bin held the image signature of the earlier set, so a root signature made over it
  // would not fit the new one. From here on tbs holds the set with tag OTHER.
  EXPECT_FALSE(fs::exists(Path("tbs/root.bin")));
  fs::create_directories(Path("occupied"));
  Write("occupied/notes.txt", "not a set");
  Outcome occupied = Tool({"build", "--image", "image.bin", "--layout", "layout.toml", "--root-key", "root_pub.pem",
                           "--signing-key", "sign_pub.pem", "--to-be-signed", "occupied"});
  EXPECT_EQ(occupied.status, 2);
  EXPECT_NE(occupied.err.find("holds files but no manifest.json"), std::string::npos) << occupied.err;
  EXPECT_EQ(Slurp(Path("occupied/notes.txt")), "not a set");
  // A manifest.json alone does not make the folder a set: its content is checked as well, so
  // another program's file of that name is not overwritten.
  Write("occupied/manifest.json", "{\"another\": \"program's\"}");
  occupied = Tool({"build", "--image", "image.bin", "--layout", "layout.toml", "--root-key", "root_pub.pem",
                   "--signing-key", "sign_pub.pem", "--to-be-signed", "occupied"});
  EXPECT_EQ(occupied.status, 2);
  EXPECT_NE(occupied.err.find("occupied/manifest.json: not a to-be-signed manifest"), std::string::npos) << occupied.err;
  EXPECT_EQ(Slurp(Path("occupied/manifest.json")), "{\"another\": \"program's\"}");
  // The folder's files are outputs: an input among them is refused.
  Outcome onto_input = Tool({"build", "--image", "tbs/image.bin", "--layout", "layout.toml", "--root-key",
                             "root_pub.pem", "--signing-key", "sign_pub.pem", "--to-be-signed", "tbs"});
  EXPECT_EQ(onto_input.status, 2);
  EXPECT_NE(onto_input.err.find("tbs/image.bin: the output is also the --image input"), std::string::npos)
      << onto_input.err;
  // BuildWith already gives -o new.cap, so this asks for a signed capsule and a set to be signed
  // in one run, which is refused.
  Outcome both_outputs = Tool(BuildWith({"--to-be-signed", "tbs"}));
  EXPECT_EQ(both_outputs.status, 2) << both_outputs.err;
}

// A pinned root: every way of writing the right fingerprint verifies; a
// fingerprint of another key is a rejection printing both; a malformed one
// is exit 2.
TEST_F(CapsuleCli, RootKeyFingerprintForms) {
  simcrypto::Modulus root_modulus, sign_modulus;
  // ExtractModulus returns an optional that is empty on success, hence the comparison with
  // nullopt.
  ASSERT_EQ(simcrypto::ExtractModulus(Key(Path("root.pem")).get(), &root_modulus), std::nullopt);
  ASSERT_EQ(simcrypto::ExtractModulus(Key(Path("sign.pem")).get(), &sign_modulus), std::nullopt);
  // 64 hex digits without prefix or colons. The forms below are derived from it: one digit fewer
  // is reported as 63 characters, one more as 65.
  const std::string hex = simcrypto::KeyFingerprint(root_modulus);
  auto upper = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  // Puts a colon between the two-digit groups, with none at the start: "ab12cd" becomes
  // "ab:12:cd".
  auto colons = [](const std::string& h) {
    std::string t;
    for (size_t i = 0; i < h.size(); i += 2) t += (i ? ":" : "") + h.substr(i, 2);
    return t;
  };
  const std::string colon_form = "SHA256:" + colons(hex);
  struct Form {
    const char* name;
    std::string text;
    int exit;
    std::vector<std::string> out;  // on stdout
    std::string err;               // on stderr
  };
  // colon_out_of_place moves the first colon one digit to the right: "SHA256:ab:cd:..." becomes
  // "SHA256:abc:d:...", with the digits unchanged. not_hex swaps the last digit for "g", so the
  // length is still right. A rejected key is a verdict on standard output with status 1; a
  // malformed text is an error on standard error with status 2.
  const Form forms[] = {
      {"lower_case", "SHA256:" + hex, 0, {"EFI_SUCCESS"}, ""},
      {"upper_case", "SHA256:" + upper(hex), 0, {"EFI_SUCCESS"}, ""},
      {"colons", colon_form, 0, {"EFI_SUCCESS"}, ""},
      {"colons_upper_case", upper(colon_form), 0, {"EFI_SUCCESS"}, ""},
      {"prefix_lower_case", "sha256:" + hex, 0, {"EFI_SUCCESS"}, ""},
      {"another_key", "SHA256:" + simcrypto::KeyFingerprint(sign_modulus), 1,
       {"EFI_SECURITY_VIOLATION", "failed check: root key: the capsule's " + colon_form + " is not the pinned SHA256:" +
                                      colons(simcrypto::KeyFingerprint(sign_modulus))},
       ""},
      {"one_digit_short", "SHA256:" + hex.substr(1), 2, {}, "63 characters after SHA256:"},
      {"one_digit_long", "SHA256:" + hex + "0", 2, {}, "65 characters after SHA256:"},
      {"no_prefix", hex, 2, {}, "does not start with SHA256:"},
      {"other_digest", "SHA1:" + hex, 2, {}, "does not start with SHA256:"},
      {"colon_out_of_place", "SHA256:" + colon_form.substr(7, 2) + colon_form.substr(10, 1) + ":" +
                                 colon_form.substr(11), 2, {}, "colon out of place"},
      {"not_hex", "SHA256:" + hex.substr(0, 63) + "g", 2, {}, "not a hex digit"},
      {"trailing_space", "SHA256:" + hex + " ", 2, {}, "65 characters"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    Outcome r = Tool({"verify", "good.cap", "--root-key-fingerprint", f.text});
    EXPECT_EQ(r.status, f.exit) << r.out << r.err;
    for (const std::string& o : f.out) EXPECT_NE(r.out.find(o), std::string::npos) << r.out;
    if (!f.err.empty()) {
      EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
    }
    // inspect must judge the same text with the same status as verify, for malformed forms as well
    // as for another key.
    Outcome i = Tool({"inspect", "good.cap", "--root-key-fingerprint", f.text});
    EXPECT_EQ(i.status, f.exit) << i.out << i.err;
  }
  // inspect prints fingerprints in the colon form; a mismatched --root-key prints both.
  Outcome i = Tool({"inspect", "good.cap"});
  EXPECT_NE(i.out.find("root key          " + colon_form + "\n"), std::string::npos) << i.out;
  Outcome v = Tool({"verify", "good.cap", "--root-key", "sign.pem"});
  EXPECT_NE(v.out.find("differs from the given root key (the capsule's " + colon_form), std::string::npos) << v.out;
  // The two options both name the root to expect, so giving them together is refused even though
  // they agree here.
  EXPECT_EQ(Tool({"verify", "good.cap", "--root-key", "root_pub.pem", "--root-key-fingerprint", colon_form}).status, 2);
}

// extract gives back the image the capsule carries, byte for byte: the
// build's $FID record included, so that building from it again makes the
// same capsule; and the chain's signatures and keys as files.
TEST_F(CapsuleCli, ExtractGivesBackTheExactImage) {
  ASSERT_EQ(Tool({"extract", "good.cap", "-o", "extracted.bin", "--signatures", "chain"}).status, 0);
  const std::string capsule = Slurp(Path("good.cap")), image = Slurp(Path("image.bin"));
  const std::string extracted = Slurp(Path("extracted.bin"));
  // The certificate chain ends at 1112, after the root signature at 856 with its 256 bytes. Three
  // entries of 24 bytes follow, so the image starts at 1184 and runs to the end of the capsule.
  // Another area in layout.toml would move it by 24.
  const size_t image_at = 1112 + 3 * 24;  // two areas and the ending entry
  EXPECT_TRUE(extracted == capsule.substr(image_at));
  ASSERT_EQ(extracted.size(), image.size());
  // The input image with the record the layout asked for at 16: "$FID", three zeros, the tag.
  std::string expected = image;
  // The record starts at 16 and its tag 7 bytes later, at 23. The tag is taken from the capsule
  // itself, so this comparison proves the record's place and the bytes around it, not which tag
  // the build chose.
  expected.replace(16, 12, std::string("$FID\0\0\0", 7) + capsule.substr(image_at + 23, 5));
  EXPECT_TRUE(extracted == expected);
  // The extracted image already holds a record, but at 16, the very place the layout asks for, so
  // build accepts it, unlike image_with_fid.bin, whose old record lies ahead of it.
  ASSERT_EQ(Tool(BuildWith({"--image", "extracted.bin", "-o", "rebuilt.cap"})).status, 0);
  EXPECT_TRUE(Slurp(Path("rebuilt.cap")) == capsule) << "building from the extracted image gives another capsule";
  ASSERT_EQ(Tool({"extract", "rebuilt.cap", "-o", "again.bin"}).status, 0);
  EXPECT_TRUE(Slurp(Path("again.bin")) == extracted);

  // The offsets follow from 256-byte fields: the signing key's modulus at 72 ends where the image
  // signature starts, 328, and the root key's at 600 ends where the root signature starts, 856.
  EXPECT_TRUE(Slurp(Path("chain/image.sig")) == capsule.substr(328, 256));
  EXPECT_TRUE(Slurp(Path("chain/root.sig")) == capsule.substr(856, 256));
  for (auto [file, at] : {std::pair{"chain/signing-key.pem", 72}, {"chain/root-key.pem", 600}}) {
    std::string error;
    simcrypto::Pkey key = simcrypto::LoadPemKey(Path(file), false, &error);
    ASSERT_TRUE(key) << error;
    simcrypto::Modulus m;
    ASSERT_EQ(simcrypto::ExtractModulus(key.get(), &m), std::nullopt);
    // The PEM file is compared by its modulus, which the capsule stores as 256 raw bytes in the
    // same order.
    EXPECT_TRUE(std::string(m.begin(), m.end()) == capsule.substr(at, 256)) << file;
  }
  const Row rows[] = {
      {"output_is_the_capsule", {"extract", "good.cap", "-o", "good.cap"}, 2, {"the output is also the capsule"}},
      {"no_output", {"extract", "good.cap"}, 2, {"extract writes -o IMAGE, --signatures DIR or both"}},
      {"truncated", {"extract", "short_for_extract.cap", "-o", "never.bin"}, 2, {"truncated"}},
  };
  // One byte short of the whole capsule, the smallest cut there is. The table above only names the
  // file; it has to exist before the loop runs.
  Write("short_for_extract.cap", capsule.substr(0, capsule.size() - 1));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = Tool(row.args);
    EXPECT_EQ(r.status, row.exit) << r.err;
    for (const std::string& m : row.message) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("never.bin")));
  }
  // One row names good.cap as its own output. Other tests start from this file, so it must come
  // through unchanged.
  EXPECT_TRUE(Slurp(Path("good.cap")) == capsule);
}

}  // namespace
