// Faults in the middle of a multi-piece read or write, on every kind of
// format and on both driver forms: error completions with and without DNR,
// a dropped completion, a fatal controller status, a completion with the
// wrong phase, the wrong CID or an SQHD beyond the queue, faults of the
// recovery reset itself, a failing Map and Map calls that map less than
// asked; with the pieces of a plain format in flight together, faults at
// the first, a middle or the last of them and completions out of order.
// Each case checks what a caller and the platform may rely on:
//   - the request ends with the fault's status, never EFI_SUCCESS with wrong
//     data; a cut mapping only makes the pieces smaller;
//   - no mapping outlives the request;
//   - a failed read leaves each block of the caller's buffer either correct
//     or zeroed; a failed write leaves each stored block old or new;
//   - after a recovery that worked the next requests are served; after one
//     that failed they are refused with EFI_DEVICE_ERROR, sending nothing;
//   - disconnect leaves nothing but the DMA buffer set the driver keeps for
//     the next Start, and no mapping;
//   - a reconnect reads what was written before the fault.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "nvme/opcodes.h"
#include "nvme/status_codes.h"
#include "nvmebus/controller_info.h"
#include "nvmebus/dma_buffer_set.h"
#include "sim/nvme/faults.h"
#include "tests/spine/spine_rig.h"
#include "tests/support/case_name.h"
#include "tests/support/test_data.h"
#include "request_helpers.h"

namespace reliability {
namespace {

using nvmetest::HostBuffer;
using nvmetest::Pattern;
using sim::nvme::Fault;
using sim::nvme::FaultKind;
using sim::nvme::QueueKind;
using spinetest::DriverKind;
using spinetest::DriverRig;

struct Format {
  const char *name;
  uint8_t format_index;  // 0-3: 512 + 0/8/16/64 metadata bytes, 4-7: 4096 + the same
  bool extended;
  uint8_t pi_type;
  // Map calls a request makes before its first piece's (the separate
  // metadata buffer), and whether pieces are mapped at all (not with
  // extended LBAs: the bounce buffer is the request's one mapping).
  uint64_t maps_before_pieces;
  bool pieces_mapped;
  // Whether the request's pieces go to the controller together (no
  // metadata or bounce buffer), or one after the other.
  bool together;
};

const Format kFormats[] = {
    {"Plain512", 0, false, 0, 0, true, true},
    {"Plain4096", 4, false, 0, 0, true, true},
    {"Separate512Meta8", 1, false, 0, 1, true, false},
    {"Extended512Meta8", 1, true, 0, 1, false, false},
    {"PiType1Extended512Meta16", 2, true, 1, 1, false, false},
};

enum class Op { kRead, kWrite };
struct Operation {
  const char *name;
  Op op;
};
const Operation kOperations[] = {{"Read", Op::kRead}, {"Write", Op::kWrite}};

// What the controller is left in after the faulted request.
enum class After {
  kServed,     // the fault needs no reset (or was none): requests go on
  kRecovered,  // the engine reset the controller and it works again
  kFailed,     // the reset itself failed: the controller is refused from now on
};

enum class MapFault {
  kNone,
  kFail,       // the target Map call fails
  kCutAll,     // every mapping from the target call on is cut to `cap` bytes
  kCutCommon,  // only common-buffer mappings (metadata, bounce) are cut
};

struct FaultCase {
  const char *name;
  // Controller faults: the first applies to the request's second command
  // (the one after the first piece), the second one, when set, to an admin
  // command of the reset that follows.
  bool io_fault;
  Fault fault;
  bool admin_fault;
  Fault reset_fault;
  // Map faults: from the second piece's Map on (the first Map of the request
  // for kCutCommon and when pieces are not mapped).
  MapFault map;
  size_t cap;
  EFI_STATUS status;
  After after;
  // The command (counted from 0) the controller fault applies to.
  int at = 1;
  // A completion that comes after the next command's: with the pieces in
  // flight together it is taken as it comes; one piece at a time, the
  // next command is never sent, and the wait for this one times out.
  bool after_next = false;
};

Fault IoStatus(uint8_t sct, uint8_t sc, bool dnr) {
  Fault f = Fault::StatusNext(sct, sc, dnr);
  f.queue = QueueKind::kIo;
  return f;
}
Fault Io(FaultKind kind) {
  Fault f = Fault::Next(kind);
  f.queue = QueueKind::kIo;
  return f;
}
Fault EveryIo(FaultKind kind) {
  Fault f = Io(kind);
  f.remaining = -1;
  return f;
}
Fault Admin(FaultKind kind, uint8_t opcode) { return Fault::OnOpcode(kind, QueueKind::kAdmin, opcode); }

const FaultCase kFaults[] = {
    {"MediaError", true, IoStatus(NVME_SCT_MEDIA, NVME_SC_UNRECOVERED_READ, false), false, {}, MapFault::kNone, 0,
     EFI_DEVICE_ERROR, After::kServed},
    {"InternalErrorWithDnr", true, IoStatus(NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR, true), false, {},
     MapFault::kNone, 0, EFI_DEVICE_ERROR, After::kServed},
    {"DroppedCompletion", true, Io(FaultKind::kDropCompletion), false, {}, MapFault::kNone, 0, EFI_TIMEOUT,
     After::kRecovered},
    {"FatalStatus", true, Io(FaultKind::kFatalStatus), false, {}, MapFault::kNone, 0, EFI_ABORTED, After::kRecovered},
    {"WrongPhase", true, Io(FaultKind::kWrongPhase), false, {}, MapFault::kNone, 0, EFI_TIMEOUT, After::kRecovered},
    {"WrongCid", true, Io(FaultKind::kWrongCid), false, {}, MapFault::kNone, 0, EFI_TIMEOUT, After::kRecovered},
    {"SqhdBeyondQueue", true, Io(FaultKind::kSqhdBeyondQueue), false, {}, MapFault::kNone, 0, EFI_DEVICE_ERROR,
     After::kRecovered},
    // The reset after the fault fails at one of its own commands.
    {"DroppedThenResetSetFeaturesDropped", true, Io(FaultKind::kDropCompletion), true,
     Admin(FaultKind::kDropCompletion, NVME_ADMIN_SET_FEATURES), MapFault::kNone, 0, EFI_TIMEOUT, After::kFailed},
    {"FatalThenResetCreateSqRefused", true, Io(FaultKind::kFatalStatus), true,
     Fault::StatusOpcode(QueueKind::kAdmin, NVME_ADMIN_CREATE_IO_SQ, NVME_SCT_GENERIC, NVME_SC_INTERNAL_ERROR),
     MapFault::kNone, 0, EFI_ABORTED, After::kFailed},
    {"WrongCidThenResetCreateCqFatal", true, Io(FaultKind::kWrongCid), true,
     Admin(FaultKind::kFatalStatus, NVME_ADMIN_CREATE_IO_CQ), MapFault::kNone, 0, EFI_TIMEOUT, After::kFailed},
    {"MapFails", false, {}, false, {}, MapFault::kFail, 0, EFI_OUT_OF_RESOURCES, After::kServed},
    // Cuts that leave a block or more only make the pieces smaller; one
    // that leaves less than a block ends the request.
    {"MapCutMidBlock", false, {}, false, {}, MapFault::kCutAll, 5000, EFI_SUCCESS, After::kServed},
    {"MapCutToOnePage", false, {}, false, {}, MapFault::kCutAll, 4096, EFI_SUCCESS, After::kServed},
    {"CommonBufferMapCut", false, {}, false, {}, MapFault::kCutCommon, 6000, EFI_SUCCESS, After::kServed},
    {"EveryMapCutBelowOneBlock", false, {}, false, {}, MapFault::kCutAll, 100, EFI_DEVICE_ERROR, After::kServed},
    // The first and the last of the four pieces, in flight together with
    // the others on the plain formats.
    {"MediaErrorAtTheFirst", true, IoStatus(NVME_SCT_MEDIA, NVME_SC_UNRECOVERED_READ, false), false, {},
     MapFault::kNone, 0, EFI_DEVICE_ERROR, After::kServed, 0},
    {"MediaErrorAtTheLast", true, IoStatus(NVME_SCT_MEDIA, NVME_SC_UNRECOVERED_READ, false), false, {},
     MapFault::kNone, 0, EFI_DEVICE_ERROR, After::kServed, 3},
    {"DroppedCompletionAtTheLast", true, Io(FaultKind::kDropCompletion), false, {}, MapFault::kNone, 0, EFI_TIMEOUT,
     After::kRecovered, 3},
    {"FatalStatusAtTheLast", true, Io(FaultKind::kFatalStatus), false, {}, MapFault::kNone, 0, EFI_ABORTED,
     After::kRecovered, 3},
    {"WrongCidAtTheFirst", true, Io(FaultKind::kWrongCid), false, {}, MapFault::kNone, 0, EFI_TIMEOUT,
     After::kRecovered, 0},
    // Completions out of order.
    {"SecondCompletesAfterTheThird", true, Io(FaultKind::kCompleteAfterNext), false, {}, MapFault::kNone, 0,
     EFI_SUCCESS, After::kServed, 1, true},
    {"EveryCompletionAfterTheNext", true, EveryIo(FaultKind::kCompleteAfterNext), false, {}, MapFault::kNone, 0,
     EFI_TIMEOUT, After::kRecovered, 0},
};

constexpr uint64_t kRegionLba = 16;  // the region the faulted request covers
constexpr uint64_t kKeptLba = 128;   // a region written before, never touched again
constexpr size_t kRequestBytes = 32 * 1024;  // four pieces of 8 KiB (MDTS 1), more with metadata

// Case names in gtest's messages, instead of the parameters' bytes.
void PrintTo(const Format &f, std::ostream *os) { *os << f.name; }
void PrintTo(const Operation &o, std::ostream *os) { *os << o.name; }
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

using SweepParam = std::tuple<DriverKind, Format, Operation, FaultCase>;

class IoFaultSweep : public ::testing::TestWithParam<SweepParam> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(kind()); }
  DriverKind kind() const { return std::get<0>(GetParam()); }
  const Format &format() const { return std::get<1>(GetParam()); }
  Op op() const { return std::get<2>(GetParam()).op; }
  const FaultCase &fault() const { return std::get<3>(GetParam()); }
};

EFI_BLOCK_IO_PROTOCOL *TheBlockIo(DriverRig &rig) {
  std::vector<EFI_HANDLE> with = rig.env.handles().HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID);
  if (with.size() != 1) return nullptr;
  return static_cast<EFI_BLOCK_IO_PROTOCOL *>(rig.env.handles().Interface(with[0], EFI_BLOCK_IO_PROTOCOL_GUID));
}


std::set<uint64_t> LiveAddresses(host::Memory &memory) {
  std::set<uint64_t> out;
  for (const host::Allocation &a : memory.LiveAllocations()) out.insert(a.address);
  return out;
}

// What the driver keeps of a controller after Disconnect: its DMA buffer set.
std::set<uint64_t> BufferSetAddresses(const NVME_DMA_BUFFER_SET *set) {
  if (set == nullptr) return {};
  return {reinterpret_cast<uint64_t>(set),          reinterpret_cast<uint64_t>(set->AdminSqPage),
          reinterpret_cast<uint64_t>(set->AdminCqPage), reinterpret_cast<uint64_t>(set->IoSqPage),
          reinterpret_cast<uint64_t>(set->IoCqPage),    reinterpret_cast<uint64_t>(set->PrpListPage),
          reinterpret_cast<uint64_t>(set->QueueState),  reinterpret_cast<uint64_t>(set->MetadataPages)};
}

std::string Unkept(host::Memory &memory, const std::set<uint64_t> &before, const std::set<uint64_t> &kept) {
  std::string out;
  for (const host::Allocation &a : memory.LiveAllocations()) {
    if (before.count(a.address) != 0 || kept.count(a.address) != 0) continue;
    out += "  " + std::to_string(a.bytes) + " bytes of type " + std::to_string(a.type) + "\n";
  }
  return out;
}

TEST_P(IoFaultSweep, ErrorOrCorrectDataAndTheDiskSurvives) {
  const Format &f = format();
  const FaultCase &c = fault();
  DriverRig rig(kind());
  sim::nvme::ControllerConfig config;
  config.mdts = 1;  // 8 KiB pieces with a 4 KiB page
  config.namespaces = {spinetest::FormattedNamespace(1, f.format_index, f.extended, f.pi_type, 256)};
  host::PciFunctionRecord *fn = rig.AddController(config);
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(rig.Load(), EFI_SUCCESS);
  host::Memory &memory = rig.env.memory();
  const std::set<uint64_t> before_connect = LiveAddresses(memory);
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  NVME_CONTROLLER_INFO *record = rig.Record(fn->handle());
  ASSERT_NE(record, nullptr);
  const std::set<uint64_t> kept = BufferSetAddresses(record->DmaBufferSet);
  EFI_BLOCK_IO_PROTOCOL *bio = TheBlockIo(rig);
  ASSERT_NE(bio, nullptr);
  sim::PciFunction &pci = fn->function();
  sim::nvme::Controller *model = fn->nvme();
  const uint32_t bs = bio->Media->BlockSize;

  const std::vector<uint8_t> old_data = Pattern(kRequestBytes, 1 + f.format_index);
  const std::vector<uint8_t> new_data = Pattern(kRequestBytes, 101 + f.format_index);
  const std::vector<uint8_t> kept_data = Pattern(kRequestBytes, 201 + f.format_index);
  ASSERT_EQ(Write(bio, kRegionLba, old_data), EFI_SUCCESS);
  ASSERT_EQ(Write(bio, kKeptLba, kept_data), EFI_SUCCESS);
  const size_t mappings_between = pci.live_mappings();
  model->trace().Clear();
  const uint32_t resets_before = model->controller_resets();

  // The fault, armed for the middle of the request.
  const uint8_t opcode = op() == Op::kRead ? NVME_IO_READ : NVME_IO_WRITE;
  if (c.io_fault) {
    Fault io = c.fault;
    io.opcode = opcode;
    model->InjectFault(io.After(c.at));
  }
  if (c.admin_fault) model->InjectFault(c.reset_fault);
  const uint64_t first_map = pci.map_calls() + 1;
  const uint64_t target_map = !f.pieces_mapped || c.map == MapFault::kCutCommon
                                  ? first_map
                                  : first_map + f.maps_before_pieces + 1;
  sim::MapFaultPlan &plan = pci.map_faults();
  if (c.map == MapFault::kFail) plan.fail_call = target_map;
  if (c.map == MapFault::kCutAll || c.map == MapFault::kCutCommon) {
    plan.cap_bytes = c.cap;
    plan.cap_from_call = target_map;
    if (c.map == MapFault::kCutCommon) plan.cap_only = sim::DmaOperation::kCommonBuffer;
  }

  EFI_STATUS status;
  std::vector<uint8_t> read_back;
  if (op() == Op::kRead) {
    read_back = Read(bio, kRegionLba, kRequestBytes, &status);
  } else {
    status = Write(bio, kRegionLba, new_data);
  }
  plan = {};
  const bool map_reached = pci.map_calls() >= target_map;
  model->ClearFaults();
  const bool late = c.after_next && !f.together;
  const EFI_STATUS expected = late ? EFI_TIMEOUT : c.status;
  const After after = late ? After::kRecovered : c.after;
  EXPECT_EQ(status, expected);
  if (c.map != MapFault::kNone) {
    EXPECT_TRUE(map_reached) << "the request made fewer Map calls than the case aims at";
  }
  EXPECT_EQ(pci.live_mappings(), mappings_between) << "a mapping outlived the request";
  const std::vector<uint8_t> zeros(kRequestBytes, 0);
  const std::vector<uint8_t> stored = Stored(model, kRegionLba, kRequestBytes);
  if (op() == Op::kRead) {
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(read_back, old_data);
    } else {
      EXPECT_EQ(BlocksNeither(read_back, old_data, zeros, bs), "") << "blocks neither correct nor zeroed";
    }
    EXPECT_EQ(stored, old_data);
  } else if (status == EFI_SUCCESS) {
    EXPECT_EQ(stored, new_data);
  } else {
    EXPECT_EQ(BlocksNeither(stored, old_data, new_data, bs), "") << "stored blocks neither old nor new";
  }
  // The pieces before the fault were sent, whatever came after.
  if (c.io_fault) {
    EXPECT_GE(model->trace().entries().size(), static_cast<size_t>(c.at) + 1);
  }

  const size_t faulted_commands = IoCommands(model, opcode);

  std::vector<uint8_t> region = stored;
  if (after == After::kFailed) {
    EXPECT_EQ(record->ControllerState, NVME_CONTROLLER_STATE_FAILED);
    const size_t traced = model->trace().entries().size();
    EFI_STATUS next;
    Read(bio, kKeptLba, bs, &next);
    EXPECT_EQ(next, EFI_DEVICE_ERROR);
    EXPECT_EQ(Write(bio, kRegionLba, new_data), EFI_DEVICE_ERROR);
    EXPECT_EQ(model->trace().entries().size(), traced) << "a failed controller was sent a command";
  } else {
    EXPECT_EQ(record->ControllerState, NVME_CONTROLLER_STATE_OPERATIONAL);
    EXPECT_EQ(model->controller_resets() != resets_before, after == After::kRecovered);
    EFI_STATUS next;
    EXPECT_EQ(Read(bio, kKeptLba, kRequestBytes, &next), kept_data);
    EXPECT_EQ(next, EFI_SUCCESS);
    // The same request again, without the fault.
    model->trace().Clear();
    if (op() == Op::kRead) {
      EXPECT_EQ(Read(bio, kRegionLba, kRequestBytes, &next), stored);
      EXPECT_EQ(next, EFI_SUCCESS);
    } else {
      EXPECT_EQ(Write(bio, kRegionLba, new_data), EFI_SUCCESS);
      region = new_data;
    }
    // A cut that a request met made more, smaller pieces. Common-buffer
    // cuts meet only the formats with a metadata or bounce buffer.
    if (status == EFI_SUCCESS && c.map != MapFault::kNone) {
      const bool met = c.map == MapFault::kCutAll || f.maps_before_pieces != 0;
      EXPECT_EQ(faulted_commands > IoCommands(model, opcode), met)
          << faulted_commands << " commands with the cut, " << IoCommands(model, opcode) << " without";
    }
    EXPECT_EQ(pci.live_mappings(), mappings_between);
  }
  EXPECT_TRUE(rig.Clean());

  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(pci.live_mappings(), 0u);
  const std::string unkept = Unkept(memory, before_connect, kept);
  EXPECT_TRUE(unkept.empty()) << "left behind by Disconnect:\n" << unkept;

  // A new Start brings the controller back, also after a failed recovery,
  // and the data written before the fault is there.
  ASSERT_EQ(rig.Connect(fn->handle()), EFI_SUCCESS);
  bio = TheBlockIo(rig);
  ASSERT_NE(bio, nullptr);
  EFI_STATUS again;
  EXPECT_EQ(Read(bio, kKeptLba, kRequestBytes, &again), kept_data);
  EXPECT_EQ(again, EFI_SUCCESS);
  EXPECT_EQ(Read(bio, kRegionLba, kRequestBytes, &again), region);
  EXPECT_EQ(again, EFI_SUCCESS);
  ASSERT_EQ(rig.Disconnect(fn->handle()), EFI_SUCCESS);
  EXPECT_EQ(pci.live_mappings(), 0u);
  EXPECT_TRUE(rig.Clean());
}

INSTANTIATE_TEST_SUITE_P(Drivers, IoFaultSweep,
                         ::testing::Combine(spinetest::BothDrivers(), ::testing::ValuesIn(kFormats),
                                            ::testing::ValuesIn(kOperations), ::testing::ValuesIn(kFaults)),
                         nvmetest::CaseName());

}  // namespace
}  // namespace reliability
