// The admin-command helper (map the caller's buffer for its direction,
// build the PRPs, run, unmap on every path) and the conversion of 100 ns
// time limits to the engine's milliseconds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "nvme/identify.h"
#include "nvme/opcodes.h"
#include "nvme/status_codes.h"
#include "nvmebus/globals.h"

namespace controllertest {
namespace {

using sim::nvme::Fault;
using sim::nvme::QueueKind;

// Sixteen KiB, exactly the largest transfer made below (4 * 4096 bytes), so a bigger image needs a
// bigger count here too.
constexpr size_t kPages = 4;

// Page-aligned boot-services memory.
struct Pages {
  // Starting on a page boundary fixes the PRP layout the tests count on: PRP1 takes the first page
  // and, for three or more pages, the rest go in a list. An object must not be copied, since each
  // copy would free the same pages.
  Pages() { EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, kPages, &address), EFI_SUCCESS); }
  ~Pages() { gBS->FreePages(address, kPages); }
  uint8_t *bytes() const { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address)); }
  EFI_PHYSICAL_ADDRESS address = 0;
};

// The command counts dwords from zero, so 16384 bytes give 4095 and 12288 give 3071. The size must
// be a nonzero multiple of 4: zero would wrap to 0xFFFFFFFF. The offset dword stays 0, so the
// image starts at its beginning.
NVME_COMMAND_REQUEST FirmwareDownload(size_t bytes) {
  NVME_COMMAND_REQUEST r{};
  r.Opcode = NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD;
  r.Cdw10 = static_cast<uint32_t>(bytes / 4 - 1);
  // A finite limit is what lets the dropped command below end in EFI_TIMEOUT.
  r.Timeout = 1000;
  return r;
}

TEST(AdminCommand, MovesDataInTheGivenDirectionAndGivesTheMappingsBack) {
  ModelController c;
  c.BringUp();
  Pages pages;
  // Taken after bring-up, so mappings the running controller holds for itself are part of the
  // baseline and only the helper's own are judged.
  const size_t mappings = c.function().function().live_mappings();

  // To the controller: 16 KiB need a PRP list in the controller's page.
  std::vector<uint8_t> image(4 * 4096);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  std::memcpy(pages.bytes(), image.data(), image.size());
  NVME_COMMAND_REQUEST request = FirmwareDownload(image.size());
  request.QueueId = 5;  // set by the helper
  NVME_CQ_ENTRY completion{};
  const uint64_t maps = c.function().function().map_calls();
  ASSERT_EQ(NvmeExecuteAdminCommand(c.record(), &request, pages.bytes(), image.size(),
                                    EfiPciIoOperationBusMasterRead, &completion),
            EFI_SUCCESS);
  EXPECT_EQ(c.model().firmware_image(), image);
  EXPECT_EQ(completion.Cid, c.trace().back().cid);
  // Had the helper kept queue 5 from the request, the command would not be traced as an admin one.
  EXPECT_TRUE(c.trace().back().admin);
  EXPECT_EQ(c.function().function().map_calls(), maps + 2) << "the data and the list page";
  EXPECT_EQ(c.function().function().live_mappings(), mappings);

  // From the controller, without a completion buffer.
  std::memset(pages.bytes(), 0, 4096);
  request = {};
  request.Opcode = NVME_ADMIN_IDENTIFY;
  request.Cdw10 = NVME_CNS_CONTROLLER;
  request.Timeout = 1000;
  ASSERT_EQ(NvmeExecuteAdminCommand(c.record(), &request, pages.bytes(), 4096, EfiPciIoOperationBusMasterWrite,
                                    nullptr),
            EFI_SUCCESS);
  // Exactly 16 bytes of the serial number field are compared, so the model's configured serial has
  // to be 16 characters long.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(pages.bytes() + NVME_IDCTRL_SN), 16), c.model().config().serial);
  EXPECT_EQ(c.function().function().live_mappings(), mappings);

  // No data: nothing is mapped.
  request = {};
  request.Opcode = NVME_ADMIN_GET_FEATURES;
  request.Cdw10 = NVME_FID_NUMBER_OF_QUEUES;
  request.Timeout = 1000;
  // Counts calls rather than live mappings, because a needless Map that was unmapped again would
  // leave the live count unchanged.
  const uint64_t before = c.function().function().map_calls();
  EXPECT_EQ(NvmeExecuteAdminCommand(c.record(), &request, nullptr, 0, EfiPciIoOperationBusMasterRead, &completion),
            EFI_SUCCESS);
  EXPECT_EQ(c.function().function().map_calls(), before);
  EXPECT_TRUE(c.Clean());
}

// Each case boots its own controller, since a timeout or a failed state would carry over into the
// next one. The sent column separates failures found before submission from those that happen once
// the command is out.
TEST(AdminCommand, EveryFailureGivesTheMappingsBack) {
  struct Case {
    const char *name;
    void (*prepare)(ModelController &);
    bool null_buffer;
    EFI_PCI_IO_PROTOCOL_OPERATION operation;
    EFI_STATUS status;
    bool sent;
  };
  // The lambdas convert to plain function pointers and so cannot capture; all they change is
  // reached through the controller passed in.
  const auto nothing = [](ModelController &) {};
  const Case cases[] = {
      {"a length without a buffer", nothing, true, EfiPciIoOperationBusMasterRead, EFI_INVALID_PARAMETER, false},
      {"a common-buffer operation", nothing, false, EfiPciIoOperationBusMasterCommonBuffer, EFI_INVALID_PARAMETER,
       false},
      {"the data mapping fails",
       [](ModelController &c) {
         c.function().function().map_faults().fail_next = 1;
         c.function().function().map_faults().fail_status = EFI_DEVICE_ERROR;
       },
       false, EfiPciIoOperationBusMasterRead, EFI_DEVICE_ERROR, false},
      {"the data maps short",
       [](ModelController &c) { c.function().function().map_faults().cap_bytes = 8192; }, false,
       EfiPciIoOperationBusMasterRead, EFI_OUT_OF_RESOURCES, false},
      {"the list page mapping fails",
       [](ModelController &c) {
         // The fault names an absolute call number. If bring-up made N calls, the data is N + 1
         // and the list page N + 2, so the data mapping already exists when this one fails and has
         // to be undone.
         c.function().function().map_faults().fail_call = c.function().function().map_calls() + 2;
       },
       false, EfiPciIoOperationBusMasterRead, EFI_OUT_OF_RESOURCES, false},
      {"the controller reports an error",
       [](ModelController &c) {
         c.model().InjectFault(Fault::StatusOpcode(QueueKind::kAdmin, NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD,
                                                   NVME_SCT_GENERIC, NVME_SC_INVALID_FIELD));
       },
       false, EfiPciIoOperationBusMasterRead, EFI_DEVICE_ERROR, true},
      {"the command times out",
       [](ModelController &c) {
         c.model().InjectFault(Fault::DropOpcode(QueueKind::kAdmin, NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD));
       },
       false, EfiPciIoOperationBusMasterRead, EFI_TIMEOUT, true},
      {"the controller failed before",
       [](ModelController &c) { c.record()->ControllerState = NVME_CONTROLLER_STATE_FAILED; }, false,
       EfiPciIoOperationBusMasterRead, EFI_DEVICE_ERROR, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ModelController c;
    c.BringUp();
    Pages pages;
    const size_t mappings = c.function().function().live_mappings();
    const size_t traced = c.trace().size();
    // Runs after bring-up, so the faults meet the helper's call and not the controller's
    // initialization.
    k.prepare(c);
    // Three pages are the fewest that need a list page, and 12288 bytes exceed the 8192-byte cap
    // of the short-mapping case.
    NVME_COMMAND_REQUEST request = FirmwareDownload(3 * 4096);
    NVME_CQ_ENTRY completion{};
    EXPECT_EQ(NvmeExecuteAdminCommand(c.record(), &request, k.null_buffer ? nullptr : pages.bytes(), 3 * 4096,
                                      k.operation, &completion),
              k.status);
    c.function().function().map_faults() = {};
    EXPECT_EQ(c.function().function().live_mappings(), mappings);
    size_t downloads = 0;
    // Only downloads after the baseline count: other admin commands traced after a failure do not
    // matter, but a repeated download would show.
    for (size_t i = traced; i < c.trace().size(); ++i) {
      downloads += c.trace()[i].opcode == NVME_ADMIN_FIRMWARE_IMAGE_DOWNLOAD ? 1 : 0;
    }
    EXPECT_EQ(downloads, k.sent ? 1u : 0u);
    EXPECT_TRUE(c.Clean());
  }
}

// Zero means no limit, so no finite limit may turn into it. Plain division would make 0 of 9999,
// and cutting 0x100000000 milliseconds to 32 bits would also give 0; hence the floor of 1 and the
// cap.
TEST(TimeoutConversion, HundredNanosecondUnitsBecomeMilliseconds) {
  struct Case {
    uint64_t timeout_100ns;
    uint32_t milliseconds;
  };
  const Case cases[] = {
      {0, 0},                                   // no limit stays no limit
      {1, 1},                                   // any limit below 1 ms is 1 ms
      {9999, 1},
      {10000, 1},
      {19999, 1},                               // whole milliseconds, rounded down
      {20000, 2},
      {10000ull * 1000, 1000},
      {10000ull * 0xFFFFFFFFull, 0xFFFFFFFFu},  // the longest limit the engine takes
      {10000ull * 0x100000000ull, 0xFFFFFFFFu}, // longer ones are capped, never wrapped
      {~0ull, 0xFFFFFFFFu},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(NvmeTimeoutToMilliseconds(k.timeout_100ns), k.milliseconds) << k.timeout_100ns;
  }
}

}  // namespace
}  // namespace controllertest
