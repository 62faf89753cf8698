// A consumer that hears of a new Block I/O through a protocol notification
// uses it from inside its TPL_CALLBACK notify function, while the driver is
// still in the installation that announced it: the child must already be
// complete then, on every metadata arrangement (none, separate buffer,
// extended LBAs, protection information the controller inserts).

#include "driver_cases.h"

namespace nstest {
namespace {

struct NotifyCase {
  const char *name;
  uint8_t format_index;  // in the standard table: 0 512/0, 1 512/8, 7 4096/64
  bool extended;
  uint8_t pi_type;
};

// What the notify function saw and did, read by the test afterwards.
struct Probe {
  EFI_BOOT_SERVICES *bs = nullptr;
  VOID *registration = nullptr;
  EFI_TPL tpl_seen = 0;
  int interfaces = 0;
  EFI_BLOCK_IO_PROTOCOL *block_io = nullptr;
  EFI_STATUS read_status = EFI_NOT_STARTED;
  EFI_STATUS write_status = EFI_NOT_STARTED;
  EFI_STATUS read_back_status = EFI_NOT_STARTED;
  Bytes read;       // blocks 0 to kBlocks - 1 as read in the callback
  Bytes read_back;  // blocks kWriteLba on, after the write
};

constexpr UINTN kBlocks = 12;  // more than one page of 512-byte blocks: a PRP list
constexpr EFI_LBA kWriteLba = 40;

Bytes Pattern(size_t bytes, uint8_t seed) {
  Bytes out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return out;
}

VOID EFIAPI UseNewBlockIo(EFI_EVENT, VOID *context) {
  Probe *p = static_cast<Probe *>(context);
  // The TPL this function runs at: raising to it returns it unchanged.
  p->tpl_seen = p->bs->RaiseTPL(TPL_CALLBACK);
  p->bs->RestoreTPL(p->tpl_seen);
  VOID *interface = nullptr;
  while (p->bs->LocateProtocol(&EFI_BLOCK_IO_PROTOCOL_GUID, p->registration, &interface) == EFI_SUCCESS) {
    ++p->interfaces;
    auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(interface);
    p->block_io = bio;
    const UINT32 block = bio->Media->BlockSize;
    p->read.assign(kBlocks * block, 0xEE);
    p->read_status = bio->ReadBlocks(bio, bio->Media->MediaId, 0, p->read.size(), p->read.data());
    Bytes data = Pattern(kBlocks * block, 0x5A);
    p->write_status = bio->WriteBlocks(bio, bio->Media->MediaId, kWriteLba, data.size(), data.data());
    p->read_back.assign(kBlocks * block, 0xEE);
    p->read_back_status =
        bio->ReadBlocks(bio, bio->Media->MediaId, kWriteLba, p->read_back.size(), p->read_back.data());
  }
}

using NotifyDuringPublication = DriverCaseTest<NotifyCase>;

TEST_P(NotifyDuringPublication, BlockIoWorksInsideTheNotificationOfItsInstallation) {
  const NotifyCase &c = param();
  Boot(WithNamespaces({FormattedNamespace(1, c.format_index, c.extended, c.pi_type, 256)}), kind());
  sim::nvme::Namespace *model_ns = model()->FindNamespace(1);
  ASSERT_NE(model_ns, nullptr);
  const uint32_t block = model_ns->data_bytes();
  const Bytes stored = Pattern(kBlocks * block, 0x21);
  ASSERT_TRUE(model_ns->Write(0, kBlocks, stored.data(), nullptr));

  Probe probe;
  probe.bs = bs();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, UseNewBlockIo, &probe, &event), EFI_SUCCESS);
  ASSERT_EQ(bs()->RegisterProtocolNotify(&EFI_BLOCK_IO_PROTOCOL_GUID, event, &probe.registration), EFI_SUCCESS);

  ASSERT_EQ(Connect(), EFI_SUCCESS);
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);

  // The callback ran inside the connect, at its own TPL, for the child's
  // Block I/O.
  ASSERT_EQ(probe.interfaces, 1);
  EXPECT_EQ(probe.tpl_seen, TPL_CALLBACK);
  NVME_NAMESPACE_INFO *ns = Namespace(1);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(probe.block_io, &ns->BlockIo);

  EXPECT_EQ(probe.read_status, EFI_SUCCESS);
  EXPECT_EQ(probe.read, stored);
  EXPECT_EQ(probe.write_status, EFI_SUCCESS);
  EXPECT_EQ(probe.read_back_status, EFI_SUCCESS);
  const Bytes written = Pattern(kBlocks * block, 0x5A);
  EXPECT_EQ(probe.read_back, written);
  Bytes on_medium(kBlocks * block);
  ASSERT_TRUE(model_ns->Read(kWriteLba, kBlocks, on_medium.data(), nullptr));
  EXPECT_EQ(on_medium, written);

  ASSERT_EQ(Disconnect(), EFI_SUCCESS);
  // TearDown checks that the model saw no DMA fault or protocol violation.
}

const NotifyCase kNotifyCases[] = {
    {"NoMetadata", 0, false, 0},
    {"Separate512Plus8", 1, false, 0},
    {"Extended512Plus8", 1, true, 0},
    {"Extended4096Plus64", 7, true, 0},
    {"ProtectionInformationMs8", 1, false, 1},
    {"ProtectionInformationMs8Extended", 1, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Formats, NotifyDuringPublication, spinetest::BothDriversWith(kNotifyCases), nvmetest::CaseName());

}  // namespace
}  // namespace nstest
