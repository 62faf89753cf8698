/*
 * Turns the argument list into a ParsedCommand with the help of CLI11. The options of each
 * subcommand are bound to plain Raw structs that CLI11 fills while it parses; only after a
 * successful parse are their texts converted, by ToBootOptions for `boot` and by the matching
 * converter for `verify` and the NVMe commands. Errors in the syntax arrive as CLI::ParseError and
 * bad values found in the conversion as std::invalid_argument, and both end in exit code 2 with no
 * result. For `boot`, the general options build one base controller, and every --controller entry
 * is then read over that base.
 */
#include "tools/nvmebus/command_line.h"

#include <CLI/CLI.hpp>
#include <stdexcept>

#include "tools/nvmebus/driver_choice.h"
#include "tools/nvmebus/option_values.h"
#include "tools/nvmebus/nvme_command_line.h"
#include "tools/nvmebus/verify_command_line.h"

namespace nvmebus {
namespace {

// Printed unchanged as the footer of the `boot` help. Nothing parses this text, so a fault,
// security personality or controller setting added to the parsers must be added here by hand as
// well. Of the exit statuses, ParseCommandLine itself sets 2 for bad options; the 0 it sets means
// only that parsing succeeded or help was printed.
constexpr char kExamples[] = R"(Examples:
  nvmebus boot
      the default platform: one model controller, namespaces 512 and 4096+8
      on generated disks with a GPT
  nvmebus boot --format 512 --format 4096+64:extended:pi1 --mdts 3 --version 1.3
  nvmebus boot --disk disk.img --trace
  nvmebus boot --controller format=512,serial=FIRST --controller format=4096,fault=never-ready
  nvmebus boot --linked --fault fail-read --json
  nvmebus boot --qemu --format 512 --format 4096 --generate 32M
  nvmebus boot --security opal-enabled --mor
  nvmebus boot --controller security=opal --controller security=ata-frozen

Formats: DATA[+META][:extended|:separate][:pi1|:pi2|:pi3][:first], for example
  512, 4096, 512+8 (separate metadata), 4096+64:extended, 512+8:pi1:first.
Faults: never-ready, ready-late, fatal-identify, drop-identify, fail-read,
  slow-shutdown, corrupt-read, corrupt-write.
Security personalities (--security, security=): none, ata, ata-locked,
  ata-frozen, opal, opal-no-block-sid, opal-enabled, opal-locked,
  opal-sid-blocked, opal-sid-set, opal-ata, opal-no-locking.
Controller settings (--controller): comma-separated key=value settings over the
  options above: format, disk, generate, serial, model, firmware, mdts,
  version, mqes, dstrd, to, mpsmin, hmb, hmmin, rtd3e, shutdown-delay,
  marker-saveable, nssrs, security, fault.
Exit status: 0 when the boot ran with no DMA fault or protocol violation,
  1 when it did not (or the platform could not be built), 2 for bad options.
)";

// Receives what CLI11 reads for `boot`, still unconverted. Empty strings, empty lists and unset
// optionals stand for options that were not given, which lets ToBootOptions leave the matching
// defaults alone.
struct RawOptions {
  RawDriverChoice choice;
  std::vector<std::string> disks;
  std::string generate;
  bool generate_mbr = false;
  std::vector<std::string> arrivals;
  bool pci_hook = false;
  std::vector<std::string> formats;
  std::vector<std::string> controllers;
  std::string serial, model, firmware;
  // Optional rather than zero for "not given", because zero is a legal value for some of them:
  // --mdts 0 means no transfer limit and must still override the default.
  std::optional<unsigned> mdts, mqes, dstrd, to, mpsmin, hmb, hmmin, rtd3e, shutdown_delay;
  // Phrased as a negative because a flag can only switch something on; without it the default
  // controller's setting stays.
  bool marker_not_saveable = false;
  bool reset_before_exit = false;
  std::string version;
  bool nssrs = false;
  bool no_security = false;
  std::string security;
  bool mor = false;
  std::vector<std::string> faults;
  bool legacy_boot = false;
  std::string app, app_keys;
  std::optional<unsigned> app_idle_limit;
  bool trace = false;
  bool json = false;
};

// Converts in two steps: platform-wide settings go straight into the result, while the controller
// settings collect in `base`, which is complete before the --controller entries are read. A new
// controller option therefore has to be applied to `base` above that loop, or the entries would
// not inherit it.
BootOptions ToBootOptions(const RawOptions &raw) {
  BootOptions o;
  ApplyDriverChoice(raw.choice, &o);
  o.legacy_boot = raw.legacy_boot;
  o.pci_hook = raw.pci_hook;
  for (const std::string &a : raw.arrivals) o.arrivals.push_back(ParseArrival(a));
  o.reset_before_exit = raw.reset_before_exit;
  o.trace = raw.trace;
  o.app_path = raw.app;
  o.app_keys = raw.app_keys;
  if (raw.app_idle_limit) o.app_idle_limit_seconds = *raw.app_idle_limit;

  ControllerOptions base = DefaultController();
  std::vector<NamespaceFormat> formats;
  for (const std::string &f : raw.formats) formats.push_back(ParseFormat(f));
  // Set even when neither --format nor --disk was given, so this call also decides the namespaces
  // in that case. The two lists are passed whole and in command-line order, since the help
  // promises that each option describes the next namespace.
  base.namespaces = PairNamespaces(formats, raw.disks);
  if (!raw.generate.empty()) base.generated_bytes = ParseSize(raw.generate);
  base.generate_mbr = raw.generate_mbr;
  if (!raw.serial.empty()) base.serial = raw.serial;
  if (!raw.model.empty()) base.model = raw.model;
  if (!raw.firmware.empty()) base.firmware = raw.firmware;
  // The narrowing casts from here to mpsmin lose nothing, because the CLI::Range checks in
  // ParseCommandLine already bound the values: 15 for mdts and dstrd, 255 for the timeout, 4 for
  // mpsmin, 65535 for mqes. Widening a range there means checking the field's type here.
  if (raw.mdts) base.mdts = static_cast<uint8_t>(*raw.mdts);
  if (raw.mqes) base.mqes = static_cast<uint16_t>(*raw.mqes);
  if (raw.dstrd) base.dstrd = static_cast<uint8_t>(*raw.dstrd);
  if (raw.to) base.timeout = static_cast<uint8_t>(*raw.to);
  if (raw.mpsmin) base.mpsmin = static_cast<uint8_t>(*raw.mpsmin);
  if (raw.hmb) base.hmb_pages = *raw.hmb;
  if (raw.hmmin) base.hmb_min_pages = *raw.hmmin;
  if (raw.rtd3e) base.rtd3e = *raw.rtd3e;
  if (raw.shutdown_delay) base.shutdown_delay_ms = *raw.shutdown_delay;
  if (raw.marker_not_saveable) base.marker_saveable = false;
  if (!raw.version.empty()) base.version = ParseVersion(raw.version);
  base.nssrs = raw.nssrs;
  // Assigned without a test, like nssrs and generate_mbr, so the flag replaces whatever
  // DefaultController chose. The personality below is set independently of it.
  base.security = !raw.no_security;
  if (!raw.security.empty()) base.security_personality = ParseSecurityPersonality(raw.security);
  // Belongs to the platform, not to a controller, so no --controller entry can vary it.
  o.memory_overwrite = raw.mor;
  // Faults are appended to the base, so with several --controller entries a general --fault is
  // handed to each of them as a starting point.
  for (const std::string &f : raw.faults) base.faults.push_back(ParseFault(f));

  if (raw.controllers.empty()) {
    o.controllers.push_back(base);
  } else {
    for (const std::string &settings : raw.controllers) {
      // Each entry starts from the same base, not from the entry before it, so settings do not
      // carry over between controllers.
      ControllerOptions c = ParseControllerSettings(settings, base);
      // A second controller with the same serial would be a copy of the
      // first; give each its own unless its settings name one.
      if (c.serial == base.serial && raw.controllers.size() > 1 && !raw.serial.empty()) c.serial.clear();
      o.controllers.push_back(c);
    }
  }
  return o;
}

}  // namespace

// Works in two stages, each with its own try block: CLI11 checks syntax, ranges and option
// conflicts, then the converters check the values. The CLI objects and raw structs live only in
// this call; the caller gets the converted options.
std::optional<ParsedCommand> ParseCommandLine(const std::vector<std::string> &args, std::ostream &out,
                                              std::ostream &err, int *exit_code) {
  CLI::App app{"nvmebus: boots the NVM Express bus driver on a virtual platform and reports what the firmware sees "
               "(boot), runs an integrity workload through it (verify), or sends NVMe commands through its Pass Thru protocol "
               "(id-ctrl, id-ns, list-ns, smart-log, error-log, get-feature, security-recv, admin-passthru, "
               "io-passthru).",
               "nvmebus"};
  // Exactly one subcommand must be given. The dispatch after parsing relies on this: whatever is
  // neither `verify` nor `boot` must be one of the NVMe commands.
  app.require_subcommand(1);
  CLI::App *boot = app.add_subcommand(
      "boot",
      "Build a platform (firmware environment, PCI bus, NVMe controllers), load the driver, connect it and walk the "
      "boot: End of DXE, the handoff trigger, ready to boot, exit boot services (or legacy boot), reset.");
  boot->footer(kExamples);
  // CLI11 keeps references to these fields and writes to them during app.parse, so the struct must
  // stay alive and in place until then. The same holds for raw_verify and raw_nvme.
  RawOptions raw;

  AddDriverChoiceOptions(boot, &raw.choice, "--image build/image/NvmeBusDxe.efi", "--qemu --format 4096");
  boot->add_option("--disk", raw.disks,
                   "Raw disk image served as the next namespace (never written), e.g. --disk disk.img; repeat for "
                   "more namespaces");
  boot->add_option("--generate", raw.generate,
                   "Size of each generated disk (GPT with an EFI system and a data partition), e.g. --generate 64M "
                   "(default 16M, at least 4M)");
  boot->add_flag("--generate-mbr", raw.generate_mbr,
                 "Generated disks get a master boot record with one active FAT16 partition instead of a GPT");
  boot->add_option("--format", raw.formats,
                   "LBA format of the next namespace, e.g. --format 512 --format 4096+8:extended (default: 512 and "
                   "4096+8)");
  boot->add_option("--controller", raw.controllers,
                   "Add a controller with these settings over the other options; repeat for several, e.g. "
                   "--controller format=512,mdts=3 --controller format=4096,fault=never-ready");
  boot->add_option("--serial", raw.serial, "Serial number, e.g. --serial S123 (default NVMEBUS0001, ...)");
  boot->add_option("--model", raw.model, "Model number, e.g. --model \"Test Disk\" (model only)");
  boot->add_option("--firmware", raw.firmware, "Firmware revision, e.g. --firmware 2.1 (model only)");
  // With a 4 KiB minimum page, 3 gives 4 KiB << 3 = 32 KiB per transfer.
  boot->add_option("--mdts", raw.mdts, "Maximum data transfer size as a power of two of the minimum page, e.g. --mdts 3 (0 = no limit)")
      ->check(CLI::Range(0u, 15u));
  boot->add_option("--version", raw.version, "NVM Express version the controller reports, e.g. --version 1.3 (model only)");
  // The value is one less than the number of entries, so 63 means 64 and the lower bound of 1
  // means a queue of two.
  boot->add_option("--mqes", raw.mqes, "CAP.MQES, zero-based maximum queue entries, e.g. --mqes 63 (model only)")
      ->check(CLI::Range(1u, 65535u));
  boot->add_option("--dstrd", raw.dstrd, "CAP.DSTRD doorbell stride (4 << N bytes), e.g. --dstrd 2 (model only)")
      ->check(CLI::Range(0u, 15u));
  // 4 means 4 * 500 ms = 2 seconds; the upper bound is the largest value an 8-bit field holds.
  boot->add_option("--to", raw.to, "CAP.TO ready timeout in 500 ms units, e.g. --to 4 (model only)")
      ->check(CLI::Range(1u, 255u));
  boot->add_option("--mpsmin", raw.mpsmin, "CAP.MPSMIN minimum page size (4 KiB << N), e.g. --mpsmin 1 (model only)")
      ->check(CLI::Range(0u, 4u));
  // The bound of 1 << 20 pages of 4 KiB is 4 GiB; the example of 256 pages is 1 MiB.
  boot->add_option("--hmb", raw.hmb, "Host memory buffer the controller asks for, in 4 KiB pages, e.g. --hmb 256 (model only)")
      ->check(CLI::Range(1u, 1u << 20));
  boot->add_option("--hmmin", raw.hmmin, "Host memory buffer minimum (HMMIN) in 4 KiB pages, after --hmb, e.g. --hmmin 0 (model only)")
      ->check(CLI::Range(0u, 1u << 20));
  boot->add_option("--rtd3e", raw.rtd3e, "RTD3 entry latency in microseconds, the shutdown budget, e.g. --rtd3e 1500 (model only)");
  boot->add_option("--shutdown-delay", raw.shutdown_delay,
                   "Milliseconds from CC.SHN to CSTS.SHST = 10b, e.g. --shutdown-delay 20 (model only)");
  boot->add_flag("--marker-not-saveable", raw.marker_not_saveable,
                 "The software progress marker cannot be saved (model only)");
  boot->add_flag("--nssrs", raw.nssrs, "Report NVM subsystem reset support (model only)");
  boot->add_flag("--no-security", raw.no_security, "Offer no Security Send / Receive (model only)");
  boot->add_option("--security", raw.security,
                   "Drive security personality (model only), e.g. --security opal-enabled (see the list below)");
  boot->add_flag("--mor", raw.mor, "Request a memory overwrite (MemoryOverwriteRequestControl = 1) for this boot");
  boot->add_option("--fault", raw.faults,
                   "Make the model controller misbehave, e.g. --fault never-ready (never-ready, ready-late, "
                   "fatal-identify, drop-identify, fail-read, slow-shutdown, corrupt-read, corrupt-write)");
  boot->add_option("--arrive", raw.arrivals,
                   "A PCI function that arrives after the driver loaded: nvme (a controller model) or a hex class "
                   "code, e.g. --arrive nvme --arrive 020000; all arrive together");
  boot->add_flag("--pci-hook", raw.pci_hook, "Every arriving function carries the PCI device hook");
  // The option pointer is kept so that --reset-before-exit and --app can exclude it: both act
  // around ExitBootServices or the boot option, which a legacy boot does not walk.
  auto *legacy = boot->add_flag("--legacy-boot", raw.legacy_boot, "Walk a legacy boot instead of ExitBootServices");
  boot->add_flag("--reset-before-exit", raw.reset_before_exit,
                 "End the boot in a reset after ready to boot, before ExitBootServices")
      ->excludes(legacy);
  auto *app_option = boot->add_option("--app", raw.app,
                                "Start this EFI application (a boot loader) as the boot option after ready to boot, "
                                "e.g. --app grub.efi");
  app_option->excludes(legacy);
  // The escapes and brace names are not interpreted here; the text reaches app_keys as typed.
  // Giving it without --app is a parse error.
  boot->add_option("--app-keys", raw.app_keys,
                   "Keys the application finds waiting: text, \\n Enter, \\e Escape, \\t Tab, \\b Backspace, "
                   "{up} {down} {left} {right}, e.g. --app-keys 'ls\\n'")
      ->needs(app_option);
  boot->add_option("--app-idle-limit", raw.app_idle_limit,
                   "Stop the application when it makes no Block I/O request and reads no key for this many "
                   "seconds (default 20)")
      ->needs(app_option);
  boot->add_flag("--trace", raw.trace, "Print every NVMe command and completion as it happens");
  boot->add_flag("--json", raw.json, "Print the whole report as JSON");

  RawVerifyOptions raw_verify;
  CLI::App *verify = AddVerifyCommand(app, &raw_verify);
  RawNvmeCommandOptions raw_nvme;
  // The subcommands belong to `app`; the map only points to them and tells which kind each one
  // stands for. All of them write into the one raw_nvme, which works because a single subcommand
  // is parsed per run.
  const std::map<NvmeCommandKind, CLI::App *> nvme_commands = AddNvmeCommands(app, &raw_nvme);

  // These pointers refer to the strings in `args`, which outlive the parse. The program name stays
  // in front, since CLI11 skips the first element.
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError &e) {
    *exit_code = app.exit(e, out, err);
    // CLI11 has a separate nonzero code for each kind of error; they are folded into the
    // documented 2. A request for help also arrives as an exception but keeps its code of 0.
    if (*exit_code != 0) *exit_code = 2;
    return std::nullopt;
  }
  ParsedCommand parsed;
  try {
    if (verify->parsed()) {
      parsed.command = Subcommand::kVerify;
      parsed.verify = ToVerifyOptions(raw_verify);
    } else if (!boot->parsed()) {
      // At most one of these was parsed, so the conversion runs for that kind alone and the fields
      // of the others are never checked.
      for (const auto &[kind, sub] : nvme_commands)
        if (sub->parsed()) parsed.nvme = ToNvmeCommandOptions(kind, raw_nvme);
      parsed.command = Subcommand::kNvmeCommand;
      parsed.json = raw_nvme.json;
    } else {
      parsed.options = ToBootOptions(raw);
    }
  } catch (const std::invalid_argument &e) {
    // Conversion errors bypass CLI11's own reporting, so the message and the help hint are written
    // here, with the same exit code as a syntax error.
    err << "nvmebus: error: " << e.what() << "\nRun with --help for more information.\n";
    *exit_code = 2;
    return std::nullopt;
  }
  // The `boot` branch sets no command, as kBoot is the initial value. The NVMe branch has already
  // taken json from its own struct, which this test keeps from being overwritten; for `verify` the
  // field stays false.
  if (parsed.command == Subcommand::kBoot) parsed.json = raw.json;
  *exit_code = 0;
  return parsed;
}

}  // namespace nvmebus
