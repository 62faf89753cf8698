/*
 * Turns the command line of the verify subcommand into the options a run takes, in two steps.
 * AddVerifyCommand binds each option to a field of RawVerifyOptions, which CLI11 fills while
 * parsing, with numeric ranges checked on the way. ToVerifyOptions must come after the parse: it
 * converts the texts for formats, sizes and faults and refuses combinations that QEMU cannot run.
 * Values given as text are therefore rejected later than numbers out of range.
 */
#include "tools/nvmebus/verify_command_line.h"

#include <CLI/CLI.hpp>
#include <stdexcept>

#include "tools/nvmebus/driver_choice.h"
#include "tools/nvmebus/option_values.h"

namespace nvmebus {
namespace {

// A raw string, so line breaks and indentation are part of the text, and a closing parenthesis
// directly followed by a double quote would end it. The defaults quoted here and in the option
// descriptions repeat the initializers of RawVerifyOptions and must change with them.
constexpr char kVerifyExamples[] = R"(Examples:
  nvmebus verify
      10000 operations over every format on the model controller, seed 1
  nvmebus verify --seed 7 --ops 100000 --map-cuts 10
  nvmebus verify --format 512+8:extended --format 4096 --mdts 2 --linked
  nvmebus verify --qemu --mdts 6 --ops 5000
      QEMU 7.2 fails extended-LBA 512+8 commands longer than about 920 blocks,
      which its own MDTS of 7 allows
  nvmebus verify --linked --fault corrupt-read --ops 100     (must fail)
  nvmebus verify --pass-thru 100 --ops 2000
      every read and write through the Pass Thru protocol

Formats (default all): 512, 4096, 512+8 (separate metadata), 512+8:extended,
  4096+64:extended, 512+8:pi1, 512+8:pi2, 512+8:pi3; any format `nvmebus boot`
  takes is accepted.
Each operation is a read (compared with the shadow copy), a write or a flush
  of a random namespace, from one block to --max-length bytes, at a buffer
  offset the media's IoAlign allows, a third of them overlapping the latest
  write; --pass-thru percent of the reads and writes are NVMe Read and Write
  commands through the controller's Pass Thru protocol (at most MDTS long); the controller is disconnected and reconnected at the middle of the
  run and about every --reconnect-every operations. At the end every stored
  block (the model's store, or QEMU's disk file) is compared with the shadow.
Exit status: 0 with no mismatch, overrun, failed request, leaked mapping,
  protocol violation or DMA fault; 1 otherwise (or when the platform could
  not be built); 2 for bad options.
)";

}  // namespace

CLI::App *AddVerifyCommand(CLI::App &app, RawVerifyOptions *raw) {
  // The app owns the subcommand, and the options keep references into *raw, so *raw must stay
  // alive and in place until parsing is over.
  CLI::App *verify = app.add_subcommand(
      "verify",
      "Run a seeded random integrity workload through the driver's Block I/O and Pass Thru protocols on every "
      "namespace format, comparing every read and, at the end, every stored block with a shadow copy.");
  verify->footer(kVerifyExamples);
  verify->add_option("--seed", raw->seed, "Seed of the workload, e.g. --seed 42 (default 1)");
  // Both bounds are uint64_t because the upper one, 2^40, does not fit in an int. At least one
  // operation is required.
  verify->add_option("--ops", raw->ops, "Operations over all namespaces, e.g. --ops 100000 (default 10000)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40));
  // An optional field keeps "not given" (the controller's own MDTS) apart from an explicit 0 (no
  // limit).
  verify->add_option("--mdts", raw->mdts, "The controller's MDTS, e.g. --mdts 2 (0 = no limit)")
      ->check(CLI::Range(0u, 15u));
  verify->add_option("--parallel", raw->parallel,
                     "Make the model a device that works on N I/O commands at once, each 80 us from its fetch, "
                     "their data over one link of 3200 bytes per us, e.g. --parallel 8 (model only)")
      ->check(CLI::Range(1u, 64u));
  verify->add_option("--map-cuts", raw->map_cuts,
                     "Percent of requests whose mappings Map cuts to a random length of at least one block, e.g. "
                     "--map-cuts 20 (default 0)")
      ->check(CLI::Range(0u, 100u));
  verify->add_option("--pass-thru", raw->pass_thru,
                     "Percent of reads and writes sent as NVMe Read and Write commands through the controller's "
                     "Pass Thru protocol instead of Block I/O, e.g. --pass-thru 50 (default 20, 0: none)")
      ->check(CLI::Range(0u, 100u));
  // May be repeated; the order given is the order of the namespaces. An empty list stays empty
  // here and is replaced by all formats when the platform is built.
  verify->add_option("--format", raw->formats,
                     "Format of the next namespace under test, e.g. --format 512 --format 4096+64:extended "
                     "(default: all eight)");
  AddDriverChoiceOptions(verify, &raw->choice);
  // Stays text until ToVerifyOptions, since a suffix such as in 64M needs ParseSize.
  verify->add_option("--generate", raw->generate, "Size of each namespace's generated disk, e.g. --generate 64M (default 16M)");
  verify->add_option("--max-length", raw->max_length, "Longest request, e.g. --max-length 8M (default 4M)");
  // N is an average: each operation after the first reconnects with a chance of 1 in N, so 10000
  // operations at 2000 give about five besides the middle one.
  verify->add_option("--reconnect-every", raw->reconnect_every,
                     "Disconnect and reconnect about every N operations, besides at the middle (0: only there; "
                     "default 2000)");
  verify->add_option("--fault", raw->faults,
                     "Make the model controller misbehave, e.g. --fault corrupt-write (the faults of nvmebus boot)");
  return verify;
}

VerifyOptions ToVerifyOptions(const RawVerifyOptions &raw) {
  VerifyOptions o;
  // Must precede the checks at the end, as no other step here can change the backend they test.
  ApplyDriverChoice(raw.choice, &o);
  o.seed = raw.seed;
  o.operations = raw.ops;
  // The narrowing loses nothing after a parse, which admits 0 to 15; a caller that fills raw
  // itself must keep to that range.
  if (raw.mdts) o.mdts = static_cast<uint8_t>(*raw.mdts);
  if (raw.parallel) o.parallel_commands = *raw.parallel;
  o.map_cut_percent = raw.map_cuts;
  o.pass_thru_percent = raw.pass_thru;
  for (const std::string &f : raw.formats) o.formats.push_back(ParseFormat(f));
  o.disk_bytes = ParseSize(raw.generate);
  o.max_transfer_bytes = ParseSize(raw.max_length);
  o.reconnect_every = raw.reconnect_every;
  for (const std::string &f : raw.faults) o.faults.push_back(ParseFault(f));
  // Tests whether a value was given, not how large it is, so --parallel 1 is refused with QEMU
  // too.
  if (o.backend == BackendKind::kQemu && o.parallel_commands)
    throw std::invalid_argument("--parallel: not available with --qemu (QEMU's controller has its own timing)");
  if (o.backend == BackendKind::kQemu && !o.faults.empty())
    throw std::invalid_argument("--fault: not available with --qemu (QEMU's controller cannot be told to misbehave)");
  return o;
}

}  // namespace nvmebus
