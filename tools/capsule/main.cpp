// capsule: build (in one step, through a token, or detached and attached),
// inspect, verify and take apart FirmwareCapsules; print the driver's PlatformTag.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "imagewarden/verify/capsule.h"
#include "imagewarden/verify/platform_tag.h"
#include "imagewarden/verify/verification_service.h"
#include "sim/files/words.h"
#include "emu/containment.h"
#include "emu/debug_file.h"
#include "emu/gdb_stub.h"
#include "emu/imagewarden_emulator.h"
#include "tools/capsule/build.h"
#include "tools/capsule/capsule_io.h"
#include "tools/capsule/detached.h"
#include "tools/capsule/driver_run.h"
#include "tools/capsule/extract.h"
#include "tools/capsule/fingerprint.h"
#include "tools/capsule/inspect.h"
#include "tools/capsule/inspect_pages.h"
#include "sim/files/file_io.h"
#include "sim/files/text.h"
#include "tools/capsule/layout.h"
#include "tools/capsule/token_keys.h"
#include "tools/common/cli.h"

namespace {

using namespace capsuletool;

// Drives the capsule tool from the command line: takes one subcommand, checks its paths, loads its
// inputs, hands the work to the library functions and turns the outcome into an exit status. main
// calls Run, which declares the options, parses them and dispatches; build, attach and extract
// have functions of their own, while inspect and verify are carried out at the end of Run. Helpers
// report trouble as an optional string whose absence means success, and Fail prints it. The
// file-level gdb_stub is opened in Run and must hear the final exit status, so main finishes it
// after checking standard output.
constexpr int kExitOk = 0;
// The capsule was judged and refused, or the run meant to judge it gave no answer.
constexpr int kExitRejected = 1;
// Bad options, unreadable inputs and unwritable outputs; this is what Fail returns unless told
// otherwise.
constexpr int kExitUsage = 2;
// `verify --image`: the host CPU time of the emulated run (in-process, a
// hang naming "host time"), and the second wall around it: the child process
// it runs in (emu/containment.h) may use twice that and 30 s more, and 4 GiB
// of address space plus four times the capsule.
constexpr double kDefaultHostTimeLimit = 300;

// One line whatever the paths and values in it hold.
int Fail(const std::string& message, int rc = kExitUsage) {
  std::cerr << "capsule: " << sim::EscapeControls(message) << "\n";
  return rc;
}

// Separates a file that cannot be used (exit 2) from a capsule that is cut short (exit 1). A
// usable capsule may still carry a message, which goes to stderr as a note and does not change the
// result, so stdout holds results alone.
int LoadOrReport(const std::string& path, Loaded* loaded) {
  *loaded = LoadCapsuleFile(path);
  if (loaded->kind == Loaded::kFileError) return Fail(loaded->message);
  if (loaded->kind == Loaded::kTruncated) return Fail(loaded->message, kExitRejected);
  if (!loaded->message.empty()) std::cerr << "capsule: note: " << loaded->message << "\n";
  return kExitOk;
}

// Fills modulus and returns nothing on success; on a returned message the modulus must not be
// used. ExtractModulus knows no file name, so the path is put in front of its message here.
[[nodiscard]] std::optional<std::string> LoadRootModulus(const std::string& path, simcrypto::Modulus* modulus) {
  simcrypto::Pkey key;
  if (auto problem = LoadPublicKey(path, &key)) return problem;
  if (auto why = simcrypto::ExtractModulus(key.get(), modulus)) return path + ": " + *why;
  return std::nullopt;
}

// A byte count: decimal or 0x hexadecimal, no sign, at most 64 bits.
[[nodiscard]] std::optional<uint64_t> ParseSize(const std::string& option, const std::string& text, std::string* problem) {
  // A bare "0x" has size 2 and so counts as decimal, where the digit check below refuses its 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Tested before the digit check, which would also refuse the sign but with the less helpful
  // message.
  if (!text.empty() && text[0] == '-') {
    *problem = option + ": '" + text + "' is negative; a size is 0 or more";
    return std::nullopt;
  }
  // From here on each character is a digit of the chosen base, which the conversion below relies
  // on: it does no check of its own.
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
    *problem = option + ": '" + text + "' is not a number (decimal or 0x hexadecimal)";
    return std::nullopt;
  }
  uint64_t v = 0;
  const unsigned base = hex ? 16 : 10;
  for (char ch : digits) {
    // Setting bit 0x20 turns an upper-case letter into lower case, so 'B' and 'b' both give 98 -
    // 97 + 10 = 11.
    const unsigned d = static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                                                                                           : (ch | 0x20) - 'a' + 10);
    // Tests for overflow before multiplying, since a wrapped product could look valid. In decimal,
    // with v = 1844674407370955161, a next digit of 5 passes and gives the 64-bit maximum, while 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / base) {
      *problem = option + ": '" + text + "' is out of range (at most 0xFFFFFFFFFFFFFFFF)";
      return std::nullopt;
    }
    v = v * base + d;
  }
  return v;
}

// A key named on the command line: a key file, or a pkcs11: URI of a key in a token.
[[nodiscard]] std::optional<std::string> LoadKey(const std::string& spec, bool want_private, TokenKeys& tokens,
                                                 simcrypto::Pkey* key) {
  // The form of spec alone picks the source. Callers ask for a private key when they will sign,
  // and for a public one when the modulus is enough.
  if (IsPkcs11Uri(spec)) return want_private ? tokens.LoadPrivate(spec, key) : tokens.LoadPublic(spec, key);
  return want_private ? LoadPrivateKey(spec, key) : LoadPublicKey(spec, key);
}

// The build options as typed, an empty string meaning not given. root and signing may each hold a
// file path or a pkcs11: URI; out and to_be_signed choose between the two ways of building.
struct BuildPaths {
  std::string image, layout, root, signing, out, to_be_signed, pkcs11_module;
};

// Builds in one step when -o is given, or lays out an unsigned capsule and writes the files to
// sign when --to-be-signed is. All path checks come before the inputs are read, and nothing is
// written until the capsule is complete in memory.
int Build(const BuildPaths& p, const BuildOptions& options) {
  const bool detached = !p.to_be_signed.empty();
  // Both sides are equal when both options are given (true, true) or neither is (false, false), so
  // one test catches the two mistakes.
  if (detached == !p.out.empty()) return Fail("build writes either -o CAPSULE or --to-be-signed DIR (one of them)");
  const std::pair<const char*, const std::string*> inputs[] = {
      {"--image", &p.image}, {"--layout", &p.layout}, {"--root-key", &p.root}, {"--signing-key", &p.signing}};
  // Every file the build writes, none of them an input.
  std::vector<std::string> outputs = {p.out};
  if (detached) {
    // p.out is empty in this mode, so its placeholder entry is dropped before the folder's file
    // names go in.
    outputs.clear();
    for (const std::string& name : ToBeSignedFiles()) outputs.push_back(p.to_be_signed + "/" + name);
  } else if (auto problem = CheckOutputPath(p.out)) {
    return Fail(*problem);
  }
  for (const std::string& out : outputs) {
    // Without this comparison, a mistyped output could replace the firmware image, the layout or a
    // signing key.
    for (const auto& [name, path] : inputs) {
      if (SameFile(out, *path)) return Fail(out + ": the output is also the " + name + " input");
    }
  }
  std::vector<uint8_t> image;
  if (auto problem = ReadFile(p.image, kMaxImageFileBytes, &image)) return Fail(*problem);
  Layout layout;
  if (auto problem = ParseLayout(p.layout, &layout)) return Fail(*problem);
  // Keys in a token stay there: the engine signs, the tool sees the public halves.
  TokenKeys tokens(p.pkcs11_module);
  // Declared after tokens and so destroyed before it: a key loaded from a token is released while
  // the TokenKeys object still exists.
  simcrypto::Pkey root, signing;
  // The second argument asks for the private half, which a detached build does not need.
  if (auto problem = LoadKey(p.root, !detached, tokens, &root)) return Fail(*problem);
  if (auto problem = LoadKey(p.signing, !detached, tokens, &signing)) return Fail(*problem);
  std::vector<uint8_t> capsule;
  // The two functions take the same arguments, so the mode merely selects which one is called.
  // Their message is the only way failure is reported, and capsule is not used after one.
  if (auto problem = (detached ? LayOutCapsule : BuildCapsule)(image, layout, root.get(), signing.get(), options,
                                                                &capsule)) {
    return Fail(*problem);
  }
  // A warning, not a refusal: the capsule is still written and the exit status stays 0. A size
  // equal to the limit gives no warning.
  if (capsule.size() > options.max_image_size) {
    std::cerr << "capsule: warning: " << capsule.size() << " bytes exceeds MaxImageSize " << options.max_image_size
              << "; the installed driver rejects it\n";
  }
  if (detached) {
    // The report is collected first and printed once the files are written, so a failed write
    // leaves no success text on stdout.
    std::ostringstream text;
    if (auto problem = WriteToBeSigned(p.to_be_signed, capsule, text)) return Fail(*problem);
    std::cout << text.str();
    return kExitOk;
  }
  if (auto problem = WriteFileReplacing(p.out, capsule)) return Fail(*problem);
  std::cout << p.out << ": " << capsule.size() << " bytes, " << layout.areas.size() << " areas\n";
  return kExitOk;
}

// verify --gdb: outlives the run, so that a waiting client hears how it ended.
std::unique_ptr<emu::GdbStub> gdb_stub;

// Turns each NAME=FILE argument into a GivenSignature and leaves the checking and writing to the
// library. The names themselves are not examined here, and an empty out is passed on as it is.
int Attach(const std::string& dir, const std::vector<std::string>& signatures, const std::string& out) {
  std::vector<GivenSignature> given;
  for (const std::string& s : signatures) {
    // Splits at the first '=', so a file name may contain more of them: "image=a=b.sig" gives the
    // name "image" and the file "a=b.sig".
    const size_t eq = s.find('=');
    // Refuses a missing '=', an empty name ("=x.sig") and an empty file ("image=").
    if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) {
      return Fail("--signature '" + s + "': give NAME=FILE (image=image.sig, root=root.sig)");
    }
    given.push_back({s.substr(0, eq), s.substr(eq + 1)});
  }
  std::ostringstream text;
  // The qualifier is needed: inside this namespace a plain Attach finds the function being
  // defined, which hides the library's.
  if (auto problem = capsuletool::Attach(dir, given, out, text)) return Fail(*problem);
  std::cout << text.str();
  return kExitOk;
}

// Writes the image, the signatures with their public keys, or both. Each failure here exits with
// 2, a truncated capsule included, since extraction gives no verdict on the capsule.
int Extract(const std::string& capsule_path, const std::string& out, const std::string& signatures_dir) {
  if (out.empty() && signatures_dir.empty()) return Fail("extract writes -o IMAGE, --signatures DIR or both");
  if (!out.empty()) {
    if (auto problem = CheckOutputPath(out)) return Fail(*problem);
    // Writing the image over the capsule would destroy the source, so this is settled before the
    // capsule is read.
    if (SameFile(out, capsule_path)) return Fail(out + ": the output is also the capsule");
  }
  Loaded loaded = LoadCapsuleFile(capsule_path);
  if (loaded.kind != Loaded::kOk) return Fail(loaded.message);
  std::string problem;
  // The image is taken out before any file is written, so a capsule whose image cannot be located
  // leaves no signature files behind.
  auto image = CapsuleImage(loaded.bytes, &problem);
  if (!image) return Fail(capsule_path + ": " + problem);
  std::ostringstream text;
  if (!signatures_dir.empty()) {
    if (auto p = WriteChainFiles(signatures_dir, loaded.bytes, text)) return Fail(*p);
  }
  if (!out.empty()) {
    if (auto p = WriteFileReplacing(out, *image)) return Fail(*p);
    text << out << ": " << image->size() << " bytes, the image at capsule offset "
         << imagewarden::ReadLe16(&loaded.bytes[imagewarden::kImageOffsetOffset]) << "\n";
  }
  std::cout << text.str();
  return kExitOk;
}

// Returns nothing when the text does not parse, with problem then naming the option; inspect and
// verify share it, so both word the mistake alike.
[[nodiscard]] std::optional<Fingerprint> PinnedFingerprint(const std::string& text, std::string* problem) {
  auto f = ParseFingerprint(text, problem);
  if (!f) *problem = "--root-key-fingerprint: " + *problem;
  return f;
}

// The option library keeps references to the variables below and fills them during Parse, so they
// must outlive that call and are read only after it. Returns the exit status.
int Run(int argc, char** argv) {
  CLI::App app{"Build, sign, inspect, verify and take apart ImageWarden firmware capsules"};
  // Exactly one subcommand is accepted. That is why capsule_path, root_path and root_fingerprint
  // can be bound to several subcommands without one overwriting another's value.
  app.require_subcommand(1);
  app.set_version_flag("--version", "capsule " LF_VERSION);

  std::string root_path, capsule_path, driver_path, root_fingerprint;
  // Kept as text so that ParseSize decides which notations are allowed; empty means the installed
  // limit applies.
  std::string max_size_text;
  BuildPaths bp;
  BuildOptions build_options;
  // Set before the options are declared, so the driver's own tag and size limit stay in force
  // unless an option replaces them.
  build_options.tag = imagewarden::kPlatformTag;
  build_options.max_image_size = imagewarden::kInstalledMaxImageSize;

  CLI::App* build = app.add_subcommand("build", "Lay out and sign a FirmwareCapsule, or write what is to be signed");
  build->add_option("--image", bp.image, "firmware image file")->required();
  build->add_option("--layout", bp.layout, "layout file (TOML, [[area]] tables)")->required();
  build->add_option("--root-key", bp.root,
                    "root key: a PEM private key file, or a pkcs11: URI (RFC 7512) of a key in a token, used "
                    "through OpenSSL's PKCS#11 engine (the PIN from the URI's pin-value or pin-source; "
                    "nothing prompts); with --to-be-signed its public key (file or URI) is enough")
      ->required();
  build->add_option("--signing-key", bp.signing, "image-signing key, as --root-key")->required();
  build->add_option("--pkcs11-module", bp.pkcs11_module,
                    "PKCS#11 module for pkcs11: keys (default: $PKCS11_MODULE_PATH, else the engine's default)");
  build->add_option("--tag", build_options.tag,
                    "platform tag written into the $FID records (exactly 5 of A-Z a-z 0-9 _ . : + -)");
  build->add_flag("--allow-oversize", build_options.allow_oversize,
                  "build a capsule larger than the installed MaxImageSize (the driver rejects it)");
  build->add_option("-o,--output", bp.out, "output capsule (replaced only by a complete new one)");
  build->add_option("--to-be-signed", bp.to_be_signed,
                    "sign detached, instead of -o: DIR (made when missing) gets manifest.json, capsule.unsigned, "
                    "and image.bin (the bytes to sign with the signing key) with image.digest (their SHA-256); "
                    "`capsule attach DIR --signature image=FILE` then writes root.bin and root.digest for the "
                    "root key")
      ->excludes("--output");

  CLI::App* attach = app.add_subcommand("attach", "Check signatures made detached and put them into the capsule");
  std::string attach_dir, attach_out;
  std::vector<std::string> attach_signatures;
  attach->add_option("dir", attach_dir, "the folder `capsule build --to-be-signed` wrote")->required();
  // Each --signature takes a single value. A vector option would otherwise go on collecting the
  // words after it, among them the folder argument.
  attach->add_option("--signature", attach_signatures,
                     "NAME=FILE: image=FILE (signs DIR/image.bin, the signing key), root=FILE (signs DIR/root.bin, "
                     "the root key); 256 bytes each. The image signature alone writes DIR/root.bin")
      ->allow_extra_args(false);
  attach->add_option("-o,--output", attach_out, "signed capsule to write (needs both signatures)");

  CLI::App* inspect = app.add_subcommand("inspect", "Explain a capsule field by field and check it");
  inspect->add_option("capsule", capsule_path, "capsule file")->required();
  inspect->add_option("--root-key", root_path,
                      "platform root key to compare with: public key, private key or X.509 certificate (PEM or DER)");
  inspect->add_option("--root-key-fingerprint", root_fingerprint,
                      "or the root key's pinned fingerprint: SHA256: and the SHA-256 of its DER public key in hex, "
                      "with or without colons")
      ->excludes("--root-key");
  inspect->add_option("--max-size", max_size_text, "MaxImageSize to check against (bytes, decimal or 0x hex)")
      ->type_name("BYTES");
  std::string inspect_json, inspect_html;
  inspect->add_option("--json", inspect_json, "Write the reading as JSON (- for stdout)");
  inspect->add_option("--html", inspect_html, "Write a page with the capsule's byte map and each check");

  CLI::App* verify = app.add_subcommand("verify", "Run the driver on a capsule (both copies, installed protocol)");
  verify->add_option("capsule", capsule_path, "capsule file")->required();
  verify->add_option("--root-key", root_path,
                     "platform root key: public key, private key or X.509 certificate (PEM or DER)");
  verify->add_option("--root-key-fingerprint", root_fingerprint,
                     "or the platform root key's pinned fingerprint (SHA256:..., as inspect prints it, with or "
                     "without colons): the capsule's root key is used when it has it")
      ->excludes("--root-key");
  verify->add_option("--driver", driver_path, "driver shared object (default: imagewarden.so installed with the tool)");
  std::string fw_image_path;
  verify->add_option("--image", fw_image_path,
                     "run the real ImageWarden image (ImageWarden.efi or firmware.fv) on the emulated processor")
      ->excludes("--driver");
  uint64_t max_instructions = emu::kDefaultImageWardenInstructionLimit;
  verify
      ->add_option("--max-instructions", max_instructions,
                   "instruction bound of the emulated run (default 4000000000); reaching it is a hang")
      ->type_name("N")
      ->check(toolcli::Positive())
      ->needs("--image");
  std::string gdb_text;
  verify
      ->add_option("--gdb", gdb_text,
                   "serve GDB on [HOST:]PORT (loopback unless a host is given): the emulated processor waits for "
                   "the client before its first instruction")
      ->needs("--image");

  CLI::App* extract = app.add_subcommand("extract", "Write a capsule's image, signatures and public keys out");
  std::string extract_out, extract_signatures;
  extract->add_option("capsule", capsule_path, "capsule file")->required();
  extract->add_option("-o,--output", extract_out, "the image, exactly the bytes the capsule carries");
  extract->add_option("--signatures", extract_signatures,
                      "folder for image.sig, root.sig, signing-key.pem and root-key.pem (made when missing)");

  double host_time_limit = kDefaultHostTimeLimit;
  verify
      ->add_option("--host-time-limit", host_time_limit,
                   "seconds of host CPU time the emulated run may take (default 300); reaching it is a hang")
      ->type_name("SECONDS")
      ->check(toolcli::InRange(0.001, 1e6))
      ->needs("--image");

  CLI::App* tag_cmd = app.add_subcommand("tag", "Print the driver's built-in PlatformTag");

  // A returned value ends the program with that status; without one the variables are filled and
  // one subcommand is marked as chosen.
  if (auto rc = toolcli::Parse(app, "capsule", argc, argv)) return *rc;

  if (*tag_cmd) {
    std::cout << imagewarden::kPlatformTag << "\n";
    return kExitOk;
  }

  // These three return at once; past the inspect block below, the chosen subcommand can only be
  // verify.
  if (*build) return Build(bp, build_options);
  if (*attach) return Attach(attach_dir, attach_signatures, attach_out);
  if (*extract) return Extract(capsule_path, extract_out, extract_signatures);

  if (*inspect) {
    InspectOptions options;
    options.max_image_size = imagewarden::kInstalledMaxImageSize;
    options.tag = imagewarden::kPlatformTag;
    // "--max-size 0" is a given value and sets a limit of zero; the installed limit stays only
    // when the text is empty.
    if (!max_size_text.empty()) {
      std::string problem;
      auto size = ParseSize("--max-size", max_size_text, &problem);
      if (!size) return Fail(problem);
      options.max_image_size = *size;
    }
    if (!root_path.empty()) {
      simcrypto::Modulus m;
      if (auto problem = LoadRootModulus(root_path, &m)) return Fail(*problem);
      options.root_key = m;
    }
    if (!root_fingerprint.empty()) {
      std::string problem;
      options.root_fingerprint = PinnedFingerprint(root_fingerprint, &problem);
      if (!options.root_fingerprint) return Fail(problem);
    }
    // Two options left out are also equal, hence the test that the first is not empty. Giving "-"
    // to both ends here too.
    if (!inspect_json.empty() && inspect_json == inspect_html) return Fail("--json and --html name the same file");
    // The reading names the capsule's file. JSON holds only UTF-8, and a
    // name changed to fit would name another file: refused, before anything
    // is written (the text and the page take any name).
    if (auto p = sim::NotUtf8Problem("the capsule's path", capsule_path); p && !inspect_json.empty()) {
      return Fail("--json: " + *p + ", which JSON cannot hold (rename or link the file)");
    }
    if (inspect_html == "-") return Fail("--html writes a file; give its path");
    sim::OutputFile json_out, html_out;
    // Both outputs are opened before the capsule is loaded, so a bad path is reported before the
    // reading is done. Commit comes after both contents are written, and an early return in
    // between never reaches it.
    for (auto [out, path] : {std::pair{&json_out, &inspect_json}, {&html_out, &inspect_html}}) {
      if (path->empty()) continue;
      if (SameFile(*path, capsule_path)) return Fail(*path + ": the output is also the capsule");
      if (auto p = out->Open(*path)) return Fail(*p);
    }
    Loaded loaded;
    if (int rc = LoadOrReport(capsule_path, &loaded); rc != kExitOk) return rc;
    // The text reading goes to stdout unless JSON does.
    std::ostringstream discarded;
    // With "--json -" stdout must hold the JSON document alone, so the text reading goes to a
    // stream nobody prints.
    std::ostream& text = inspect_json == "-" ? discarded : std::cout;
    text << capsule_path << ": " << loaded.bytes.size() << " bytes\n";
    InspectResult result;
    // passes decides the exit status at the end; result carries the checks and regions to the JSON
    // and the page, so both show the same reading as the text.
    const bool passes = Inspect(loaded.bytes, options, text, &result);
    if (json_out.is_open()) json_out.Write(InspectJson(capsule_path, result, options.root_key || options.root_fingerprint).dump(2) + "\n");
    if (html_out.is_open()) html_out.Write(InspectHtml(capsule_path, result));
    // A failed commit exits with 2 even when the capsule was rejected: the caller did not get the
    // output it asked for.
    for (sim::OutputFile* out : {&json_out, &html_out}) {
      if (!out->is_open()) continue;
      if (auto p = out->Commit()) return Fail(*p);
    }
    return passes ? kExitOk : kExitRejected;
  }

  // verify
  std::string driver = driver_path.empty() ? DefaultDriverPath() : driver_path;
  if (!driver_path.empty()) {
    // A path, never a library name for the loader to search for.
    if (auto problem = CheckInputFile(driver_path)) return Fail(*problem);
    driver = std::filesystem::absolute(driver_path).string();
  }
  // Equal means neither was given, since the options exclude each other. inspect can go without a
  // key, but the driver needs one to run.
  if (root_path.empty() == root_fingerprint.empty()) return Fail("verify needs --root-key or --root-key-fingerprint");
  // Receives the platform key from the named file or, with a pinned fingerprint, from the capsule
  // itself; the driver and the emulated image are both given this value.
  simcrypto::Modulus root;
  std::optional<Fingerprint> pinned;
  if (!root_path.empty()) {
    if (auto problem = LoadRootModulus(root_path, &root)) return Fail(*problem);
  } else {
    std::string problem;
    pinned = PinnedFingerprint(root_fingerprint, &problem);
    if (!pinned) return Fail(problem);
  }
  Loaded loaded;
  if (int rc = LoadOrReport(capsule_path, &loaded); rc != kExitOk) {
    // A truncated capsule is a verdict, so stdout gets a status name as after a driver run. A file
    // that cannot be read gets none.
    if (rc == kExitRejected) std::cout << "EFI_SECURITY_VIOLATION\n";
    return rc;
  }
  InspectOptions reading_options;
  reading_options.max_image_size = imagewarden::kInstalledMaxImageSize;
  reading_options.tag = imagewarden::kPlatformTag;
  if (pinned) {
    // The capsule's root key is the platform's when it has the pinned
    // fingerprint. One that has not would fail the driver's root-key
    // comparison, whose platform key is not known here: the tool's own
    // reading answers for the driver, with both fingerprints.
    std::copy_n(&loaded.bytes[imagewarden::kRootKeyOffset], root.size(), root.begin());
    // On a match the key just copied becomes the platform key and verification goes on as with
    // --root-key. On a mismatch neither the driver nor the image is run.
    if (ModulusFingerprint(root) != pinned) {
      reading_options.root_fingerprint = pinned;
      std::ostringstream discarded;
      InspectResult reading;
      Inspect(loaded.bytes, reading_options, discarded, &reading);
      std::cout << "EFI_SECURITY_VIOLATION\n";
      for (const InspectCheck& k : reading.checks) {
        // Prints the first failure and also the root key check when that failed later on. If the
        // root key check is itself the first, it is printed once. The loop variable must stay a
        // reference, because it is compared by address with the element FirstFailure returns.
        if (k.verdict == 0 && (&k == reading.FirstFailure() || k.name == "root key")) {
          std::cout << (&k == reading.FirstFailure() ? "failed check: " : "and: ") << k.name << ": " << k.why << "\n";
        }
      }
      return kExitRejected;
    }
  }
  // The listener is opened before the contained child starts, so a bad endpoint ends as a usage
  // error and the child has the socket on which it accepts the client.
  if (!gdb_text.empty()) {
    std::string error;
    auto endpoint = emu::ParseGdbEndpoint(gdb_text, &error);
    if (!endpoint) return Fail(error, kExitUsage);
    gdb_stub = emu::GdbStub::Listen(*endpoint, &error);
    if (!gdb_stub) return Fail(error, kExitUsage);
    std::cerr << "capsule: waiting for GDB on " << gdb_stub->address() << " (target remote " << gdb_stub->address()
              << ")\n";
  }
  // With --image the run is contained: in a child process whose abort,
  // crash or exhausted memory or CPU time the parent reports.
  auto finish = [&]() -> int {
    // Both ways of verifying fill this one record, so the status line, the explanation and the
    // exit status below are the same for the driver library and the emulated image.
    DriverRun run;
    if (!fw_image_path.empty()) {
      std::string error;
      auto image = emu::LoadImageWarden(fw_image_path, &error);
      if (!image) return Fail(error, kExitUsage);
      // A replay after the emulator library died runs without the debugger,
      // whose client saw the first run end.
      emu::GdbStub* debugger = emu::ContainedReplay() ? nullptr : gdb_stub.get();
      emu::ImageWardenRun e =
          emu::VerifyWithImage(*image, loaded.bytes, std::vector<uint8_t>(root.begin(), root.end()), max_instructions,
                               host_time_limit, debugger, emu::DebugFileBeside(fw_image_path, "ImageWarden"));
      // A run that did not reach VerifyCapsule's answer (a fault of the image,
      // a limit) is never a status: exit 1 with what the image did.
      if (!e.verified) return Fail(fw_image_path + ": " + e.error, kExitRejected);
      // Only a run that reached an answer gets here, so it is recorded as started and its two
      // statuses are taken over unchanged.
      run.started = true;
      run.start_status = e.start_status;
      run.status = e.status;
    } else {
      run = VerifyWithDriver(loaded.bytes, root, driver);
    }
    // EFI_LOAD_ERROR as start status exits with 2, like an unusable input; another failed start
    // exits with 1. Neither prints a status name on stdout.
    if (!run.started) {
      return Fail(run.error, run.start_status == EFI_LOAD_ERROR ? kExitUsage : kExitRejected);
    }
    std::cout << sim::StatusNameWide(run.status) << "\n";
    if (EFI_ERROR(run.status)) {
      // The driver says only EFI_SECURITY_VIOLATION; the tool's own reading of
      // the capsule under the same settings names the check.
      reading_options.root_key = root;
      std::ostringstream discarded;
      InspectResult reading;
      // The return value is not used: the driver has already decided, and this reading only
      // supplies the words for it.
      Inspect(loaded.bytes, reading_options, discarded, &reading);
      // The order matters: a status other than EFI_SECURITY_VIOLATION is no verdict on the
      // capsule's contents, so no check is blamed for it. The last branch covers a disagreement
      // between driver and tool, where the driver's answer stands.
      if (run.status != EFI_SECURITY_VIOLATION) {
        std::cout << "the driver could not verify the capsule\n";
      } else if (const InspectCheck* failed = reading.FirstFailure()) {
        std::cout << "failed check: " << failed->name << ": " << failed->why << "\n";
      } else {
        std::cout << "rejected by the driver, though the tool's own reading finds every check passing\n";
      }
      return kExitRejected;
    }
    std::cout << "the capsule may be flashed\n";
    return kExitOk;
  };
  // The driver library runs in this process; the limits below apply to the emulated image alone.
  if (fw_image_path.empty()) return finish();
  emu::ContainLimits limits;
  // Grows with the capsule: one of 16 MiB adds 64 MiB to the base allowance.
  limits.address_space = emu::kContainedBaseAddressSpace + 4 * (uint64_t)loaded.bytes.size();
  // With the default of 300 this gives 630 seconds. The cast drops fractions, so a limit of 0.001
  // still leaves 30, and the run's own limit is met first.
  limits.cpu_seconds = (uint64_t)(2 * host_time_limit) + 30;
  limits.allow_accept = gdb_stub != nullptr;  // the debugger's client connects to the child
  return emu::RunContained("capsule", limits, [&] {
    int rc = toolcli::Guarded("capsule", kExitRejected, finish);
    // finish printed in the child, so the child must check that its output arrived; a failure
    // replaces even a successful status before the debugger's client hears it.
    if (auto problem = FinishStandardOutput()) rc = Fail(*problem);
    if (gdb_stub) gdb_stub->Finish(rc);  // the client hears the exit status from the process it debugged
    return rc;
  });
}

}  // namespace

int main(int argc, char** argv) {
  int rc = toolcli::Guarded("capsule", kExitRejected, [&] { return Run(argc, argv); });
  // What went to standard output must have arrived (a full disk, a closed pipe).
  if (auto problem = FinishStandardOutput()) rc = Fail(*problem);
  // Comes last because rc may still change above. For a usage error after the listener was opened,
  // this is where the client hears of it.
  if (gdb_stub) gdb_stub->Finish(rc);
  return rc;
}
