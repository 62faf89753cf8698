/*
 * Defines the subcommands that send a single NVMe command and converts what was typed for them.
 * AddNvmeCommands binds the options of all kinds to one shared RawNvmeCommandOptions, where
 * numbers stay text so that hex works and an option left out can be told from zero. Once CLI11 has
 * parsed, ToNvmeCommandOptions is called with the chosen kind, converts the fields that kind uses
 * through Number with a limit for each, and reports bad input by throwing std::invalid_argument.
 */
#include "tools/nvmebus/commands/nvme_command_line.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tools/nvmebus/platform/driver_choice.h"
#include "tools/nvmebus/platform/option_values.h"

namespace nvmebus {
namespace {

// Shown as the footer of each NVMe subcommand's help, so the examples cover all of them rather
// than one.
constexpr char kNvmeExamples[] = R"(Examples:
  nvmebus id-ctrl                       Identify Controller, decoded
  nvmebus id-ctrl --qemu --json         the same against QEMU's controller
  nvmebus id-ns -n 2
  nvmebus list-ns                       GetNextNamespace and BuildDevicePath
  nvmebus smart-log
  nvmebus error-log --entries 8
  nvmebus get-feature -f 0x07           number of queues
  nvmebus security-recv --security opal-enabled    TCG Level 0 discovery
  nvmebus admin-passthru --opcode 0x06 --cdw10 1 --data-len 4096
  nvmebus admin-passthru --opcode 0x0a --cdw10 0x99   (INVALID_FIELD)
  nvmebus io-passthru --opcode 0x02 -n 1 --cdw12 0 --data-len 512 --read

Numbers take 0x for hex. The platform is the one of `nvmebus boot`: one
controller (the model's, or QEMU's with --qemu) with the namespaces of
--format on generated disks; the driver is loaded and connected, and the
command goes through the NVM Express Pass Thru protocol on the controller's
handle.
Exit status: 0 when PassThru returned EFI_SUCCESS and the controller reported
  success; 1 otherwise (or when the platform could not be built); 2 for bad
  options.
)";

// Reads the whole text as an unsigned number from 0 to `max`. Base 0 lets the prefix choose: 0x10
// is 16, 010 is octal 8, and 08 is refused because parsing stops at the 8. Callers pass a `max`
// that fits the type they cast the result to, so those casts never cut anything off.
uint64_t Number(const std::string &option, const std::string &text, uint64_t max) {
  if (text.empty()) throw std::invalid_argument(option + ": a number is needed");
  // strtoull reports overflow only through errno and does not reset it on success, so a value left
  // from an earlier call would look like a failure.
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps the value, turning -1 into 2^64 - 1, hence the test of
  // the first character. The test of *end refuses trailing text such as 12k.
  if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || v > max)
    throw std::invalid_argument(option + ": " + text + " is not a number from 0 to " + std::to_string(max));
  return v;
}

// Adds what all NVMe subcommands share. It is called last for each of them, so these options are
// registered after the command's own.
void AddPlatformOptions(CLI::App *c, RawNvmeCommandOptions *raw) {
  c->footer(kNvmeExamples);
  AddDriverChoiceOptions(c, &raw->choice);
  c->add_option("--format", raw->formats,
                "LBA format of the next namespace, e.g. --format 512 --format 4096+8 (default: 512 and 4096+8)");
  c->add_option("--generate", raw->generate, "Size of each generated disk, e.g. --generate 16M (default 4M)");
  c->add_option("--security", raw->security,
                "Drive security personality of the model, e.g. --security opal-enabled (those of nvmebus boot)");
  c->add_option("--timeout", raw->timeout_ms, "Command timeout in milliseconds, 0 for none (default 10000)");
  c->add_flag("--json", raw->json, "Print the report as JSON");
}

// The help text is a parameter because the default differs by command. When the option is left
// out, raw->nsid stays as it was, and if that is empty ToNvmeCommandOptions leaves the namespace
// id alone.
void AddNsid(CLI::App *c, RawNvmeCommandOptions *raw, const std::string &what) {
  c->add_option("-n,--namespace-id", raw->nsid, what);
}

}  // namespace

// The returned pointers are owned by `app` and valid only as long as it is. The caller uses them
// after parsing to find which command was given, so a new kind must be entered in this map to be
// recognised.
std::map<NvmeCommandKind, CLI::App *> AddNvmeCommands(CLI::App &app, RawNvmeCommandOptions *raw) {
  std::map<NvmeCommandKind, CLI::App *> c;
  c[NvmeCommandKind::kIdCtrl] = app.add_subcommand("id-ctrl", "Send Identify Controller and print it decoded.");
  c[NvmeCommandKind::kIdNs] = app.add_subcommand("id-ns", "Send Identify Namespace and print it decoded.");
  AddNsid(c[NvmeCommandKind::kIdNs], raw, "Namespace to identify, e.g. -n 2 (default 1)");
  c[NvmeCommandKind::kListNs] =
      app.add_subcommand("list-ns", "List the namespaces GetNextNamespace gives, with their device paths.");
  c[NvmeCommandKind::kSmartLog] =
      app.add_subcommand("smart-log", "Read the SMART / health information log page and print it decoded.");
  AddNsid(c[NvmeCommandKind::kSmartLog], raw, "Namespace of the log, e.g. -n 1 (default: the controller, FFFFFFFFh)");
  c[NvmeCommandKind::kErrorLog] =
      app.add_subcommand("error-log", "Read the error information log page and print its entries.");
  c[NvmeCommandKind::kErrorLog]->add_option("--entries", raw->entries, "Entries to read, e.g. --entries 16 (default 4)");
  CLI::App *feature = c[NvmeCommandKind::kGetFeature] =
      app.add_subcommand("get-feature", "Send Get Features and print the value (and data) it returns.");
  feature->add_option("-f,--feature-id", raw->feature_id, "Feature identifier, e.g. -f 0x07 (number of queues)")
      ->required();
  feature->add_option("-s,--sel", raw->select, "Select: 0 current, 1 default, 2 saved, 3 capabilities (default 0)");
  feature->add_option("-l,--data-len", raw->data_length, "Bytes of data the feature returns, e.g. -l 4096 (default 0)");
  AddNsid(feature, raw, "Namespace, e.g. -n 1 (default 0)");
  CLI::App *security = c[NvmeCommandKind::kSecurityRecv] = app.add_subcommand(
      "security-recv", "Send Security Receive; the TCG Level 0 discovery (the default) and the protocol list are decoded.");
  security->add_option("-p,--protocol", raw->protocol, "Security protocol (SECP), e.g. -p 0 (default 1)");
  security->add_option("--spsp", raw->spsp, "Security protocol specific field, e.g. --spsp 0 (default 1)");
  security->add_option("-l,--data-len", raw->data_length, "Allocation length in bytes (default 2048)");
  AddNsid(security, raw, "Namespace, e.g. -n 1 (default 0)");
  c[NvmeCommandKind::kAdminPassthru] =
      app.add_subcommand("admin-passthru", "Send any admin command through PassThru and print its completion and data.");
  c[NvmeCommandKind::kIoPassthru] =
      app.add_subcommand("io-passthru", "Send any I/O command through PassThru and print its completion and data.");
  // Both passthru commands take the same options and differ only in their kind.
  for (NvmeCommandKind kind : {NvmeCommandKind::kAdminPassthru, NvmeCommandKind::kIoPassthru}) {
    CLI::App *p = c[kind];
    p->add_option("-o,--opcode", raw->opcode, "Opcode, e.g. --opcode 0x06")->required();
    AddNsid(p, raw, "Namespace identifier, e.g. -n 1 (default 0)");
    // Creates --cdw10 to --cdw15, bound to cdw[0] to cdw[5]; ToNvmeCommandOptions uses the same
    // offset of 10 when it reads them back.
    for (unsigned i = 0; i < 6; ++i)
      p->add_option("--cdw" + std::to_string(10 + i), raw->cdw[i], "Command dword " + std::to_string(10 + i));
    p->add_option("-l,--data-len", raw->data_length, "Bytes of data, e.g. --data-len 4096 (default 0)");
    // Kept so that --write can exclude it. With both flags absent the direction comes from the
    // opcode.
    auto *read = p->add_flag("-r,--read", raw->read, "The data goes from the controller (default: by the opcode)");
    p->add_flag("-w,--write", raw->write, "The data goes to the controller (default: by the opcode)")->excludes(read);
    p->add_option("-i,--input-file", raw->input_file, "File of the data to send with --write (the rest is zero)")
        ->check(CLI::ExistingFile);
  }
  for (auto &[kind, sub] : c) AddPlatformOptions(sub, raw);
  return c;
}

// Fields that exist for one kind only are converted under a test of `kind`. Without it, an option
// another command requires, such as --feature-id or --opcode, would be empty here and Number would
// throw.
NvmeCommandOptions ToNvmeCommandOptions(NvmeCommandKind kind, const RawNvmeCommandOptions &raw) {
  NvmeCommandOptions o;
  o.kind = kind;
  ApplyDriverChoice(raw.choice, &o);
  // Converted even when --generate was not given, so the raw struct has to start with a valid
  // size. The same goes for --timeout and --entries below, which are read for every kind: Number
  // refuses an empty text.
  o.controller.generated_bytes = ParseSize(raw.generate);
  if (!raw.formats.empty()) {
    // Formats that were given replace the default namespaces instead of adding to them.
    o.controller.namespaces.clear();
    for (const std::string &f : raw.formats) o.controller.namespaces.push_back(NamespaceOptions{ParseFormat(f), ""});
  }
  if (!raw.security.empty()) {
    // The personality is a feature of the model controller, so with QEMU the option is refused
    // rather than silently ignored.
    if (raw.choice.qemu) throw std::invalid_argument("--security: the model's only, not available with --qemu");
    o.controller.security_personality = ParseSecurityPersonality(raw.security);
  }
  // The limit of 3600000 ms is one hour; 0 is accepted and means no timeout.
  o.timeout_ms = static_cast<uint32_t>(Number("--timeout", raw.timeout_ms, 3600000));
  if (!raw.nsid.empty()) o.nsid = static_cast<uint32_t>(Number("--namespace-id", raw.nsid, 0xFFFFFFFF));
  o.error_entries = static_cast<uint32_t>(Number("--entries", raw.entries, 256));
  // Number has no lower limit, so zero entries must be refused separately; the accepted range is 1
  // to 256.
  if (o.error_entries == 0) throw std::invalid_argument("--entries: at least 1");
  // The limit 2u << 20 is 2097152 bytes, or 2 MiB.
  if (!raw.data_length.empty())
    o.data_length = static_cast<uint32_t>(Number("--data-len", raw.data_length, 2u << 20));
  if (kind == NvmeCommandKind::kGetFeature) {
    o.feature_id = static_cast<uint8_t>(Number("--feature-id", raw.feature_id, 0xff));
    o.select = static_cast<uint8_t>(Number("--sel", raw.select, 3));
  }
  if (kind == NvmeCommandKind::kSecurityRecv) {
    o.security_protocol = static_cast<uint8_t>(Number("--protocol", raw.protocol, 0xff));
    o.security_specific = static_cast<uint16_t>(Number("--spsp", raw.spsp, 0xffff));
  }
  if (kind == NvmeCommandKind::kAdminPassthru || kind == NvmeCommandKind::kIoPassthru) {
    o.opcode = static_cast<uint8_t>(Number("--opcode", raw.opcode, 0xff));
    for (unsigned i = 0; i < 6; ++i)
      if (!raw.cdw[i].empty())
        o.cdw[i] = static_cast<uint32_t>(Number("--cdw" + std::to_string(10 + i), raw.cdw[i], 0xFFFFFFFF));
    // Without --read or --write the opcode's two low bits say the direction.
    const uint8_t transfer = o.opcode & 3;
    // Opcode 0x01 has low bits 1 and sends data to the controller; 0x02 and 0x0a have low bits 2
    // and read from it. Low bits of 0 or 3 also count as reading unless --write is given. An
    // explicit flag wins over the opcode, and the parser has already refused both flags together.
    o.direction = raw.write ? DataDirection::kToController
                  : raw.read ? DataDirection::kFromController
                  : transfer == 1 ? DataDirection::kToController
                  : DataDirection::kFromController;
    if (!raw.input_file.empty()) {
      // Tests the resolved direction, not the flag, so a file is also accepted without --write
      // when the opcode itself sends data, as 0x01 does.
      if (o.direction != DataDirection::kToController)
        throw std::invalid_argument("--input-file: only for data sent to the controller (--write)");
      // Binary mode keeps the bytes as they are on platforms that would otherwise translate line
      // ends.
      std::ifstream in(raw.input_file, std::ios::binary);
      o.write_data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // A file shorter than --data-len is fine, as the help says the rest is zero; a longer one is
      // refused instead of being cut. With --data-len 512, a file of 600 bytes throws and one of
      // 100 bytes passes.
      if (o.write_data.size() > o.data_length)
        throw std::invalid_argument("--input-file: longer than --data-len");
    }
  }
  return o;
}

}  // namespace nvmebus
