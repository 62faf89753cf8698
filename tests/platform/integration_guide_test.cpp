// The integration guide (docs/integration.md) against the driver's own
// declarations: every GUID it names is the driver's, every GUID the driver
// uses is in it, and the layout tables of the legacy records and the SMM
// handoff give the driver's offsets and widths.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "efi/efi.h"
#include "efi/event_groups.h"
#include "efi/protocol/disk_info.h"
#include "efi/protocol/nvme_pass_thru.h"
#include "efi/protocol/pcd.h"
#include "efi/protocol/reset_notification.h"
#include "efi/protocol/smm_communication.h"
#include "efi/protocol/status_code.h"
#include "efi/protocol/storage_security.h"
#include "efi/protocol/tcg2.h"
#include "nvmebus/driver_protocols.h"
#include "nvmebus/legacy_disk.h"
#include "nvmebus/platform_protocols.h"
#include "nvmebus/smm_handoff.h"
#include "tests/platform/guide_reader.h"

namespace platformtest {
namespace {

// Upper case and zero padding give the one spelling IsGuidText accepts, so the guide's cell can be
// compared as plain text. The 36 characters and the terminator fit in the 40 bytes.
std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Stringizing the constant makes the map key its exact spelling, so a name and its GUID cannot
// drift apart.
#define NVME_GUID_ENTRY(Name) {#Name, &Name}
// The test reads this map in both directions: a guide row whose name is not here fails, and so
// does an entry here that no guide row names. A GUID the driver gains has to be added here before
// the guide is held to it.
const std::map<std::string, const EFI_GUID *> kDriverGuids = {
    NVME_GUID_ENTRY(EFI_PCI_IO_PROTOCOL_GUID),
    NVME_GUID_ENTRY(EFI_SMM_COMMUNICATION_PROTOCOL_GUID),
    NVME_GUID_ENTRY(EFI_TCG2_PROTOCOL_GUID),
    NVME_GUID_ENTRY(EFI_RESET_NOTIFICATION_PROTOCOL_GUID),
    NVME_GUID_ENTRY(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID),
    NVME_GUID_ENTRY(PCD_PROTOCOL_GUID),
    NVME_GUID_ENTRY(MEMORY_ONLY_RESET_CONTROL_GUID),
    NVME_GUID_ENTRY(TPM_SERV_FLAGS_VARIABLE_GUID),
    NVME_GUID_ENTRY(EFI_DRIVER_BINDING_PROTOCOL_GUID),
    NVME_GUID_ENTRY(EFI_COMPONENT_NAME2_PROTOCOL_GUID),
    NVME_GUID_ENTRY(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID),
    NVME_GUID_ENTRY(NVME_CONTROLLER_INFO_PROTOCOL_GUID),
    NVME_GUID_ENTRY(NVME_EXECUTE_COMMAND_PROTOCOL_GUID),
    NVME_GUID_ENTRY(CONTROLLER_STARTED_MARKER_GUID),
    NVME_GUID_ENTRY(EFI_BLOCK_IO_PROTOCOL_GUID),
    NVME_GUID_ENTRY(EFI_DISK_INFO_PROTOCOL_GUID),
    NVME_GUID_ENTRY(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL_GUID),
    NVME_GUID_ENTRY(EFI_DEVICE_PATH_PROTOCOL_GUID),
    NVME_GUID_ENTRY(NVME_DRIVER_CALLER_ID_GUID),
    NVME_GUID_ENTRY(HANDOFF_TRIGGER_PROTOCOL_GUID),
    NVME_GUID_ENTRY(EFI_EVENT_GROUP_READY_TO_BOOT),
    NVME_GUID_ENTRY(EFI_END_OF_DXE_EVENT_GROUP_GUID),
    NVME_GUID_ENTRY(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES),
    NVME_GUID_ENTRY(EFI_EVENT_LEGACY_BOOT_GUID),
    NVME_GUID_ENTRY(RESET_EVENT_GROUP_GUID),
    NVME_GUID_ENTRY(CONTROLLER_START_HOOK_PROTOCOL_GUID),
    NVME_GUID_ENTRY(PASSWORD_SECURITY_HOOK_PROTOCOL_GUID),
    NVME_GUID_ENTRY(TCG_SECURITY_HOOK_PROTOCOL_GUID),
    NVME_GUID_ENTRY(CONTROLLER_START_HOOK_MARKER_GUID),
    NVME_GUID_ENTRY(PASSWORD_SECURITY_MARKER_GUID),
    NVME_GUID_ENTRY(TCG_SECURITY_MARKER_GUID),
    NVME_GUID_ENTRY(BLOCK_WRITE_POLICY_PROTOCOL_GUID),
    NVME_GUID_ENTRY(TPM_SERV_PROTOCOL_GUID),
    NVME_GUID_ENTRY(LEGACY_DISK_SERVICE_PROTOCOL_GUID),
    NVME_GUID_ENTRY(PCI_DEVICE_HOOK_PROTOCOL_GUID),
    NVME_GUID_ENTRY(SMM_HANDOFF_COMMUNICATE_GUID),
};
#undef NVME_GUID_ENTRY

// A name differs from its GUID constant by the "_GUID" some constants add.
const EFI_GUID *DriverGuid(const std::string &name) {
  // The name is tried as written first, so EFI_EVENT_GROUP_READY_TO_BOOT matches at once, while
  // EFI_TCG2_PROTOCOL matches only on the second try, as EFI_TCG2_PROTOCOL_GUID. Null means that
  // neither spelling is known.
  for (const std::string &candidate : {name, name + "_GUID"}) {
    auto it = kDriverGuids.find(candidate);
    if (it != kDriverGuids.end()) return it->second;
  }
  return nullptr;
}

// Accepts the 8-4-4-4-12 form only, which puts the dashes at indexes 8, 13, 18 and 23.
bool IsGuidText(const std::string &t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The conditional picks the test for this position: a dash where one belongs, an upper-case
    // hexadecimal digit elsewhere. A GUID in lower case is therefore not recognised, and its row
    // does not count as naming it.
    if (dash ? t[i] != '-' : std::string("0123456789ABCDEF").find(t[i]) == std::string::npos) return false;
  }
  return true;
}

TEST(IntegrationGuide, NamesEveryGuidOfTheDriverCorrectly) {
  const std::vector<std::string> lines = GuideLines();
  ASSERT_FALSE(lines.empty()) << "cannot read " << NVME_INTEGRATION_GUIDE;
  // Keyed by the constant's address, so a row counts for the same entry whether or not its name
  // carries the "_GUID" suffix.
  std::map<const EFI_GUID *, bool> seen;
  size_t rows = 0;
  for (const std::string &line : lines) {
    const std::vector<std::string> cells = Cells(line);
    // Prose, heading rows and separator rows drop out here, because their second cell is not GUID
    // text.
    if (cells.size() < 2 || !IsGuidText(cells[1])) continue;
    const std::string &quoted = cells[0];
    // The size must exceed 2 so that a name remains once the two backquotes are cut off.
    ASSERT_TRUE(quoted.size() > 2 && quoted.front() == '`' && quoted.back() == '`') << line;
    const std::string name = quoted.substr(1, quoted.size() - 2);
    ++rows;
    const EFI_GUID *guid = DriverGuid(name);
    if (guid == nullptr) {
      ADD_FAILURE() << name << ": not a GUID of the driver";
      // There is no GUID to compare, and going on would dereference null; the remaining rows are
      // still checked.
      continue;
    }
    EXPECT_EQ(cells[1], GuidText(*guid)) << name;
    seen[guid] = true;
  }
  EXPECT_GT(rows, 0u);
  // Looking up an address that was never stored inserts false, so each GUID without a row fails
  // under its own name.
  for (const auto &[name, guid] : kDriverGuids) EXPECT_TRUE(seen[guid]) << name << " is missing from the guide";
}

struct Field {
  size_t offset;
  size_t width;
};

// The rows "| offset | width | name |" of the table under "### Heading".
std::map<std::string, Field> GuideTable(const std::vector<std::string> &lines, const std::string &heading) {
  std::map<std::string, Field> fields;
  bool inside = false;
  for (const std::string &line : lines) {
    // Any line starting with '#' opens or closes the table, whatever its level, so rows under a
    // later heading are not mixed in. The heading must match the whole line exactly.
    if (line.rfind("#", 0) == 0) inside = line == "### " + heading;
    if (!inside) continue;
    const std::vector<std::string> cells = Cells(line);
    // Column titles and the dashed separator fail the number checks and are skipped. A name listed
    // twice keeps its last row.
    if (cells.size() == 3 && IsNumber(cells[0]) && IsNumber(cells[1]))
      fields[cells[2]] = Field{std::stoul(cells[0]), std::stoul(cells[1])};
  }
  return fields;
}

// Offset and width come from the compiler, so a changed record layout shows up as a mismatch with
// the guide.
#define NVME_FIELD(Type, Member) {#Member, Field{offsetof(Type, Member), sizeof(Type::Member)}}

TEST(IntegrationGuide, LayoutTablesMatchTheDriversRecords) {
  const std::vector<std::string> lines = GuideLines();
  ASSERT_FALSE(lines.empty()) << "cannot read " << NVME_INTEGRATION_GUIDE;
  // The outer keys are the guide's headings. HeaderGuid and MessageLength are written out by hand
  // because the macro would use the nested path, such as "Header.HeaderGuid", as the name.
  const std::map<std::string, std::map<std::string, Field>> expected = {
      {"LEGACY_DISK_RECORD",
       {NVME_FIELD(LEGACY_DISK_RECORD, DriveParameters), NVME_FIELD(LEGACY_DISK_RECORD, DeviceNumber),
        NVME_FIELD(LEGACY_DISK_RECORD, ChildHandle), NVME_FIELD(LEGACY_DISK_RECORD, PciLocation),
        NVME_FIELD(LEGACY_DISK_RECORD, Name), NVME_FIELD(LEGACY_DISK_RECORD, Valid)}},
      {"LEGACY_DRIVE_PARAMETERS",
       {NVME_FIELD(LEGACY_DRIVE_PARAMETERS, BytesPerSector), NVME_FIELD(LEGACY_DRIVE_PARAMETERS, TotalSectors),
        NVME_FIELD(LEGACY_DRIVE_PARAMETERS, Heads), NVME_FIELD(LEGACY_DRIVE_PARAMETERS, Sectors),
        NVME_FIELD(LEGACY_DRIVE_PARAMETERS, Cylinders), NVME_FIELD(LEGACY_DRIVE_PARAMETERS, Heads2),
        NVME_FIELD(LEGACY_DRIVE_PARAMETERS, Sectors2), NVME_FIELD(LEGACY_DRIVE_PARAMETERS, Cylinders2)}},
      {"Communicate buffer",
       {{"HeaderGuid", Field{offsetof(SMM_HANDOFF_BUFFER, Header.HeaderGuid), sizeof(EFI_GUID)}},
        {"MessageLength", Field{offsetof(SMM_HANDOFF_BUFFER, Header.MessageLength), sizeof(UINT64)}},
        NVME_FIELD(SMM_HANDOFF_BUFFER, Message)}},
      {"Handoff message",
       {NVME_FIELD(SMM_HANDOFF_MESSAGE, Signature), NVME_FIELD(SMM_HANDOFF_MESSAGE, ControllerIndex),
        NVME_FIELD(SMM_HANDOFF_MESSAGE, Nsid), NVME_FIELD(SMM_HANDOFF_MESSAGE, LastNamespace),
        NVME_FIELD(SMM_HANDOFF_MESSAGE, Payload)}},
  };
  for (const auto &[heading, fields] : expected) {
    SCOPED_TRACE(heading);
    const std::map<std::string, Field> guide = GuideTable(lines, heading);
    // Equal sizes expose guide rows for fields that are not expected; the loop below finds the
    // opposite case, expected fields that the guide lacks.
    EXPECT_EQ(guide.size(), fields.size());
    for (const auto &[name, field] : fields) {
      auto it = guide.find(name);
      if (it == guide.end()) {
        ADD_FAILURE() << name << " is missing";
        continue;
      }
      EXPECT_EQ(it->second.offset, field.offset) << name;
      EXPECT_EQ(it->second.width, field.width) << name;
    }
  }
}

#undef NVME_FIELD

// The sections a platform integrator needs to place the driver: the TPL
// raises, when the trigger and the PCI device hook must come, what not to
// do after the handoff, the legacy registration conditions and the
// pointers of the SMM copies.
TEST(IntegrationGuide, HasTheSectionsOfThePlatformsDuties) {
  const std::vector<std::string> lines = GuideLines();
  ASSERT_FALSE(lines.empty()) << "cannot read " << NVME_INTEGRATION_GUIDE;
  for (const char *heading :
       {"## Task priority levels", "## When the platform installs the handoff trigger and the PCI device hook",
        "## After the handoff", "### Legacy registration conditions", "### Pointers in the copies after boot services"}) {
    bool found = false;
    for (const std::string &line : lines) found = found || line == heading;
    EXPECT_TRUE(found) << heading << " is missing";
  }
}

#define NVME_OFFSET(Type, Member) {#Member, offsetof(Type, Member)}
const std::map<std::string, size_t> kControllerPointers = {
    NVME_OFFSET(NVME_CONTROLLER_INFO, PciIo),
    NVME_OFFSET(NVME_CONTROLLER_INFO, ControllerHandle),
    NVME_OFFSET(NVME_CONTROLLER_INFO, CommandRequest),
    NVME_OFFSET(NVME_CONTROLLER_INFO, AdminSqBuffer),
    NVME_OFFSET(NVME_CONTROLLER_INFO, AdminSqMapping),
    NVME_OFFSET(NVME_CONTROLLER_INFO, AdminCqBuffer),
    NVME_OFFSET(NVME_CONTROLLER_INFO, AdminCqMapping),
    NVME_OFFSET(NVME_CONTROLLER_INFO, IoSqBuffer),
    NVME_OFFSET(NVME_CONTROLLER_INFO, IoSqMapping),
    NVME_OFFSET(NVME_CONTROLLER_INFO, IoCqBuffer),
    NVME_OFFSET(NVME_CONTROLLER_INFO, IoCqMapping),
    NVME_OFFSET(NVME_CONTROLLER_INFO, SmmScratchPage),
    NVME_OFFSET(NVME_CONTROLLER_INFO, PassThruInstance),
    NVME_OFFSET(NVME_CONTROLLER_INFO, TcgDiscovery),
    NVME_OFFSET(NVME_CONTROLLER_INFO, SecurityProtocolList),
    NVME_OFFSET(NVME_CONTROLLER_INFO, QueueState),
    NVME_OFFSET(NVME_CONTROLLER_INFO, IdentifyController),
    NVME_OFFSET(NVME_CONTROLLER_INFO, ControllerNameTable),
    NVME_OFFSET(NVME_CONTROLLER_INFO, ActiveNamespaceList),
    NVME_OFFSET(NVME_CONTROLLER_INFO, NamespaceList.ForwardLink),
    NVME_OFFSET(NVME_CONTROLLER_INFO, NamespaceList.BackLink),
    NVME_OFFSET(NVME_CONTROLLER_INFO, HmbBuffer),
    NVME_OFFSET(NVME_CONTROLLER_INFO, DmaBufferSet),
};
const std::map<std::string, size_t> kNamespacePointers = {
    NVME_OFFSET(NVME_NAMESPACE_INFO, ChildHandle),
    NVME_OFFSET(NVME_NAMESPACE_INFO, Controller),
    NVME_OFFSET(NVME_NAMESPACE_INFO, PrpListHostAddress),
    NVME_OFFSET(NVME_NAMESPACE_INFO, PrpListMapping),
    NVME_OFFSET(NVME_NAMESPACE_INFO, BlockIo.Media),
    NVME_OFFSET(NVME_NAMESPACE_INFO, DevicePath),
    NVME_OFFSET(NVME_NAMESPACE_INFO, Link.ForwardLink),
    NVME_OFFSET(NVME_NAMESPACE_INFO, Link.BackLink),
    NVME_OFFSET(NVME_NAMESPACE_INFO, ExtendedLbaBuffer),
    NVME_OFFSET(NVME_NAMESPACE_INFO, ExtendedLbaBufferMapping),
    NVME_OFFSET(NVME_NAMESPACE_INFO, MetadataBuffer),
    NVME_OFFSET(NVME_NAMESPACE_INFO, MetadataBufferMapping),
};
#undef NVME_OFFSET

// Every pointer the guide lists is one of the record's, at its offset, with
// a verdict; and every pointer of the records named here is listed.
TEST(IntegrationGuide, PointerTableNamesTheRecordsFields) {
  const std::vector<CopyPointer> rows = GuideCopyPointers(GuideLines());
  ASSERT_FALSE(rows.empty());
  std::map<std::string, bool> seen;
  for (const CopyPointer &row : rows) {
    SCOPED_TRACE(row.record + " " + row.field);
    const std::map<std::string, size_t> *fields = row.record == "controller" ? &kControllerPointers
                                                  : row.record == "namespace"  ? &kNamespacePointers
                                                                               : nullptr;
    ASSERT_NE(fields, nullptr) << "unknown record";
    auto it = fields->find(row.field);
    ASSERT_NE(it, fields->end()) << "not a pointer field of the record";
    EXPECT_EQ(row.offset, it->second);
    EXPECT_TRUE(row.after == "yes" || row.after == "call" || row.after == "no") << row.after;
    seen[row.record + " " + row.field] = true;
  }
  for (const auto &[field, offset] : kControllerPointers) EXPECT_TRUE(seen["controller " + field]) << field;
  for (const auto &[field, offset] : kNamespacePointers) EXPECT_TRUE(seen["namespace " + field]) << field;
}

}  // namespace
}  // namespace platformtest
