// Requests that fail part-way: an error completion, a timeout, a Map that
// fails or leaves no room for one block. Each ends with the failure's
// status, releases every mapping it took, keeps the pieces done before the
// failure, and leaves a failed read's buffer holding zeros from the failed
// piece on, never stale or partial data.
#include "controller/controller.h"
#include "disk_fixture.h"
#include "namespace/namespace.h"
#include "nvme/queue_entries.h"
#include "nvme/opcodes.h"
#include "nvme/status_codes.h"
#include "nvmebus/command_request.h"
#include "nvmebus/driver_protocols.h"
#include "tests/spine/service_patch.h"
#include "tests/support/case_name.h"

namespace blockio {
namespace {

using sim::nvme::Fault;
using sim::nvme::QueueKind;

TEST_F(BlockIoTest, ErrorCompletionOfAReadLeavesZerosAndTheQueueUsable) {
  Boot(OneNamespace(FormattedNamespace(1, 0)));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  const std::vector<uint8_t> disk = Pattern(8 * 512, 12);
  Store(64, disk);

  model()->InjectFault(Fault::StatusOpcode(QueueKind::kIo, NVME_IO_READ, NVME_SCT_MEDIA, NVME_SC_UNRECOVERED_READ));
  HostBuffer in(disk.size(), 0, 0xAA);
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 64, disk.size(), in.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(in.bytes(), std::vector<uint8_t>(disk.size(), 0));
  EXPECT_EQ(in.after(0), 0xAA);
  ExpectNoRequestMappings();

  // The error consumed its completion: the next request is served.
  ASSERT_EQ(bio->ReadBlocks(bio, 0, 64, disk.size(), in.data()), EFI_SUCCESS);
  EXPECT_EQ(in.bytes(), disk);
  EXPECT_EQ(IoCommands(NVME_IO_READ).size(), 2u);
}

TEST_F(BlockIoTest, ErrorCompletionOfAWriteKeepsTheCallersDataAndTheDisk) {
  Boot(OneNamespace(FormattedNamespace(1, 1, true, 0)));  // through the bounce buffer
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  const std::vector<uint8_t> before = Pattern(4 * 512, 1);
  Store(10, before);

  model()->InjectFault(Fault::StatusOpcode(QueueKind::kIo, NVME_IO_WRITE, NVME_SCT_MEDIA, NVME_SC_WRITE_FAULT));
  const std::vector<uint8_t> payload = Pattern(4 * 512, 2);
  HostBuffer out(payload.size());
  std::memcpy(out.data(), payload.data(), payload.size());
  EXPECT_EQ(bio->WriteBlocks(bio, 0, 10, payload.size(), out.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(out.bytes(), payload);
  EXPECT_EQ(StoredData(10, 4), before);
}

// A dropped completion times out after the command's 1000 ms; the engine
// recovers the controller and the data path works again.
TEST_F(BlockIoTest, TimedOutReadReleasesItsMappingAndLeavesZeros) {
  Boot(OneNamespace(FormattedNamespace(1, 0)));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  const std::vector<uint8_t> disk = Pattern(2 * 512, 8);
  Store(0, disk);

  model()->InjectFault(Fault::DropOpcode(QueueKind::kIo, NVME_IO_READ));
  HostBuffer in(disk.size(), 0, 0x3C);
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, disk.size(), in.data()), EFI_TIMEOUT);
  EXPECT_EQ(in.bytes(), std::vector<uint8_t>(disk.size(), 0));
  ExpectNoRequestMappings();

  ASSERT_EQ(bio->ReadBlocks(bio, 0, 0, disk.size(), in.data()), EFI_SUCCESS);
  EXPECT_EQ(in.bytes(), disk);
}

// Records, at every Unmap of the controller's PCI I/O, whether bus
// mastering was still on.
class UnmapRecorder {
 public:
  UnmapRecorder(EFI_PCI_IO_PROTOCOL *io, const sim::PciFunction *fn) : patch_(&io->Unmap, Unmap), fn_(fn) {
    active_ = this;
  }
  ~UnmapRecorder() { active_ = nullptr; }
  int unmaps = 0;
  int with_bus_master = 0;

 private:
  static EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL *This, VOID *Mapping) {
    ++active_->unmaps;
    if ((active_->fn_->attributes() & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) != 0) ++active_->with_bus_master;
    return active_->patch_.original()(This, Mapping);
  }
  static inline UnmapRecorder *active_ = nullptr;
  spinetest::MemberPatch<EFI_PCI_IO_PROTOCOL_UNMAP> patch_;
  const sim::PciFunction *fn_;
};

class FailedReset : public BlockIoTest, public ::testing::WithParamInterface<spinetest::DriverKind> {
 protected:
  void SetUp() override { NVME_SKIP_WITHOUT_DRIVER(GetParam()); }
};

// A read times out and the controller never becomes ready again, so the
// recovery reset fails: the timed-out command may still be running. Bus
// mastering is off before the read's buffer is unmapped and cleared, and
// stays off.
TEST_P(FailedReset, StopsBusMasteringBeforeTheBufferIsReleased) {
  ControllerConfig config = OneNamespace(FormattedNamespace(1, 0));
  config.to = 1;
  Boot(config, false, GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  Store(0, Pattern(2 * 512, 8));
  ASSERT_NE(pci().attributes() & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);

  model()->SetNeverReady(true);
  model()->InjectFault(Fault::DropOpcode(QueueKind::kIo, NVME_IO_READ));
  HostBuffer in(2 * 512, 0, 0x3C);
  {
    UnmapRecorder recorder(controller()->PciIo, &pci());
    EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, 2 * 512, in.data()), EFI_TIMEOUT);
    EXPECT_GT(recorder.unmaps, 0);
    EXPECT_EQ(recorder.with_bus_master, 0) << "a buffer was released while the controller could still reach it";
  }
  EXPECT_EQ(in.bytes(), std::vector<uint8_t>(2 * 512, 0));
  EXPECT_EQ(controller()->ControllerState, NVME_CONTROLLER_STATE_FAILED);
  EXPECT_EQ(pci().attributes() & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, 2 * 512, in.data()), EFI_DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Drivers, FailedReset, spinetest::BothDrivers(), nvmetest::CaseName());

class TimedOutCommand : public FailedReset {};

// A read and an admin command time out and the recovery succeeds. Their
// identifiers were used up when they went in: no later command of either
// queue carries one of them (a controller that did not drop the command
// may still complete it).
TEST_P(TimedOutCommand, ItsIdentifierIsNeverGivenToALaterCommand) {
  Boot(OneNamespace(FormattedNamespace(1, 0)), false, GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  auto *execute = static_cast<NVME_EXECUTE_COMMAND_PROTOCOL *>(
      env().handles().Interface(controller()->ControllerHandle, NVME_EXECUTE_COMMAND_PROTOCOL_GUID));
  ASSERT_NE(execute, nullptr);
  HostBuffer in(2 * 512);

  model()->InjectFault(Fault::DropOpcode(QueueKind::kIo, NVME_IO_READ));
  ASSERT_EQ(bio->ReadBlocks(bio, 0, 0, 2 * 512, in.data()), EFI_TIMEOUT);
  model()->InjectFault(Fault::DropOpcode(QueueKind::kAdmin, NVME_ADMIN_GET_FEATURES));
  NVME_COMMAND_REQUEST request{};
  request.Opcode = NVME_ADMIN_GET_FEATURES;
  request.Cdw10 = NVME_FID_NUMBER_OF_QUEUES;
  request.AdminQueue = 1;
  request.Timeout = 1000;
  NVME_CQ_ENTRY completion{};
  ASSERT_EQ(execute->ExecuteCommand(controller(), &request, &completion), EFI_TIMEOUT);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(bio->ReadBlocks(bio, 0, 0, 2 * 512, in.data()), EFI_SUCCESS);
    request.Timeout = 1000;
    ASSERT_EQ(execute->ExecuteCommand(controller(), &request, &completion), EFI_SUCCESS);
  }

  const std::vector<TraceEntry> &trace = model()->trace().entries();
  for (size_t i = 0; i < trace.size(); ++i) {
    if (!trace[i].dropped) continue;
    for (size_t later = i + 1; later < trace.size(); ++later) {
      EXPECT_FALSE(trace[later].sqid == trace[i].sqid && trace[later].cid == trace[i].cid)
          << trace[later].opcode_name << " on queue " << trace[later].sqid << " carries identifier " << trace[i].cid
          << " of the timed-out " << trace[i].opcode_name;
    }
  }
  EXPECT_EQ(model()->controller_resets(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, TimedOutCommand, spinetest::BothDrivers(), nvmetest::CaseName());

// Map failing at a chosen call of the request. Without metadata every Map
// is a piece; with separate metadata or a bounce buffer the first Map is
// that buffer's and the failure comes before any command.
struct MapFailureCase {
  const char *name;
  uint8_t format_index;
  bool extended;
  uint64_t failing_call;  // 1-based within the request
  size_t reads_sent;
};

const MapFailureCase kMapFailures[] = {
    {"FirstPiece", 0, false, 1, 0},
    {"ThirdPiece", 0, false, 3, 2},
    {"SeparateMetadataBuffer", 2, false, 1, 0},
    {"SeparateMetadataSecondPiece", 2, false, 3, 1},
    {"BounceBuffer", 3, true, 1, 0},
};

class MapFailure : public BlockIoTest, public ::testing::WithParamInterface<MapFailureCase> {};

TEST_P(MapFailure, EndsTheRequestWithMapsStatusKeepingEarlierPieces) {
  const MapFailureCase &c = GetParam();
  Boot(OneNamespace(FormattedNamespace(1, c.format_index, c.extended, 0)));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  const size_t piece = 128 * 1024;  // MDTS 5
  const std::vector<uint8_t> disk = Pattern(4 * piece, 31);
  Store(0, disk);

  pci().map_faults().fail_call = pci().map_calls() + c.failing_call;
  pci().map_faults().fail_status = EFI_OUT_OF_RESOURCES;
  HostBuffer in(disk.size(), 0, 0x99);
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, disk.size(), in.data()), EFI_OUT_OF_RESOURCES);
  pci().map_faults() = {};
  EXPECT_EQ(IoCommands(NVME_IO_READ).size(), c.reads_sent);
  ExpectNoRequestMappings();

  std::vector<uint8_t> expected(disk.size(), 0);
  std::memcpy(expected.data(), disk.data(), c.reads_sent * piece);
  EXPECT_EQ(in.bytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(BlockIo, MapFailure, ::testing::ValuesIn(kMapFailures),
                         nvmetest::CaseName());

// The metadata and bounce buffers are mapped as common buffers. A shorter
// metadata mapping shortens the pieces; a bounce mapping too short for the
// piece's data and metadata ends the request before any command.
TEST_F(BlockIoTest, ShortenedMetadataMappingShortensPieces) {
  Boot(OneNamespace(FormattedNamespace(1, 2, false, 0)));  // 512 + 16, separate
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  const std::vector<uint8_t> payload = Pattern(8 * 512, 6);
  HostBuffer out(payload.size());
  std::memcpy(out.data(), payload.data(), payload.size());

  pci().map_faults().cap_bytes = 1024;
  pci().map_faults().cap_only = sim::DmaOperation::kCommonBuffer;
  ASSERT_EQ(bio->WriteBlocks(bio, 0, 0, payload.size(), out.data()), EFI_SUCCESS);
  EXPECT_EQ(Record(bio)->MetadataBufferMappedSize, 1024u);
  pci().map_faults() = {};
  EXPECT_EQ(StoredData(0, 8), payload);
  const std::vector<TraceEntry> writes = IoCommands(NVME_IO_WRITE);
  ASSERT_EQ(writes.size(), 4u);
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(Blocks(writes[i]), 2u);
    EXPECT_EQ(Slba(writes[i]), 2 * i);
  }
}

TEST_F(BlockIoTest, BounceMappingTooShortForOneBlockFailsWithoutACommand) {
  Boot(OneNamespace(FormattedNamespace(1, 1, true, 0)));  // 512 + 8, extended
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  pci().map_faults().cap_bytes = 512;
  pci().map_faults().cap_only = sim::DmaOperation::kCommonBuffer;
  HostBuffer in(512, 0, 0x42);
  EXPECT_EQ(bio->ReadBlocks(bio, 0, 0, 512, in.data()), EFI_DEVICE_ERROR);
  HostBuffer out(512, 0, 0x42);
  EXPECT_EQ(bio->WriteBlocks(bio, 0, 0, 512, out.data()), EFI_DEVICE_ERROR);
  pci().map_faults() = {};
  EXPECT_EQ(IoCommandCount(), 0u);
  EXPECT_EQ(in.bytes(), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(out.bytes(), std::vector<uint8_t>(512, 0x42));
}

// The data path as the pass-through calls it: with a completion buffer
// that keeps the last completion, and with Compare, whose mismatch is an
// error that does not touch the caller's buffer.
TEST_F(BlockIoTest, CompletionBufferAndCompare) {
  Boot(OneNamespace(FormattedNamespace(1, 0)));
  EFI_BLOCK_IO_PROTOCOL *bio = BlockIo();
  ASSERT_NE(bio, nullptr);
  NVME_NAMESPACE_INFO *record = Record(bio);
  const std::vector<uint8_t> disk = Pattern(600 * 512, 14);
  Store(0, disk);

  HostBuffer in(disk.size());
  NVME_CQ_ENTRY cqe{};
  ASSERT_EQ(NvmeReadWriteBlocks(record, 0, 0, disk.size(), in.data(), &cqe, NVME_IO_READ), EFI_SUCCESS);
  EXPECT_EQ(in.bytes(), disk);
  const std::vector<TraceEntry> reads = IoCommands(NVME_IO_READ);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(cqe.Cid, reads.back().cid);
  EXPECT_EQ(cqe.Sqid, controller()->IoQueueId);
  EXPECT_EQ(NvmeStatusWithoutPhase(cqe.Status), 0u);

  HostBuffer same(disk.size());
  std::memcpy(same.data(), disk.data(), disk.size());
  EXPECT_EQ(NvmeReadWriteBlocks(record, 0, 0, disk.size(), same.data(), &cqe, NVME_IO_COMPARE), EFI_SUCCESS);
  std::vector<uint8_t> differing = disk;
  differing[disk.size() - 1] ^= 1;
  std::memcpy(same.data(), differing.data(), differing.size());
  EXPECT_EQ(NvmeReadWriteBlocks(record, 0, 0, disk.size(), same.data(), &cqe, NVME_IO_COMPARE), EFI_DEVICE_ERROR);
  EXPECT_EQ(cqe.Status & (NVME_STATUS_SC_MASK | NVME_STATUS_SCT_MASK),
            NvmeStatusBuild(0, NVME_SCT_MEDIA, NVME_SC_COMPARE_FAILED));
  EXPECT_EQ(same.bytes(), differing);
  EXPECT_EQ(IoCommands(NVME_IO_COMPARE).size(), 6u);
}

}  // namespace
}  // namespace blockio
