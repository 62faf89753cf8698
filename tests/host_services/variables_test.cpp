/*
 * Checks the variable store through its firmware-style calls, comparing the returned status and
 * what the output arguments hold afterwards. The fixture gives each test a fresh store with two
 * boot-only variables, one of eight bytes and one empty, entered through Set. Tests then act
 * through GetVariable, SetVariable or GetNextVariableName and look at the effect through host-side
 * helpers such as the call record and Find. The names, number and creation order of the fixture's
 * variables matter: later checks count on exactly two and on their order.
 */
#include "host/variables.h"

#include <gtest/gtest.h>

#include <cstring>

namespace host {
namespace {

constexpr EFI_GUID kVendor = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kVendor in the last byte alone, so a lookup that compared only part of the GUID
// would match the wrong vendor.
constexpr EFI_GUID kOtherVendor = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr UINT32 kBootOnly = EFI_VARIABLE_BOOTSERVICE_ACCESS;

class VariableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    store.Set(u"Flags", kVendor, kBootOnly, bytes, sizeof bytes);
    // A variable of size zero exists and reads back with success, unlike an absent name, which
    // gives EFI_NOT_FOUND.
    store.Set(u"Empty", kVendor, kBootOnly, nullptr, 0);
  }
  VariableStore store;
};

TEST_F(VariableStoreTest, GetVariableSizes) {
  struct Case {
    const char *what;
    const char16_t *name;
    const EFI_GUID *guid;
    UINTN size;
    bool with_buffer;
    EFI_STATUS status;
    UINTN size_after;  // what DataSize holds afterwards
    // False for the zero-sized variable too: that read succeeds but has no bytes to deliver.
    bool data_written;
  } cases[] = {
      {"exact size", u"Flags", &kVendor, 8, true, EFI_SUCCESS, 8, true},
      {"larger buffer", u"Flags", &kVendor, 64, true, EFI_SUCCESS, 8, true},
      {"too small tells the size", u"Flags", &kVendor, 1, true, EFI_BUFFER_TOO_SMALL, 8, false},
      {"size query with no buffer", u"Flags", &kVendor, 0, false, EFI_BUFFER_TOO_SMALL, 8, false},
      {"absent name", u"Missing", &kVendor, 8, true, EFI_NOT_FOUND, 8, false},
      {"same name, other vendor", u"Flags", &kOtherVendor, 8, true, EFI_NOT_FOUND, 8, false},
      {"name is case sensitive", u"flags", &kVendor, 8, true, EFI_NOT_FOUND, 8, false},
      {"empty name", u"", &kVendor, 8, true, EFI_NOT_FOUND, 8, false},
      {"zero-sized variable", u"Empty", &kVendor, 0, false, EFI_SUCCESS, 0, false},
      {"null name", nullptr, &kVendor, 8, true, EFI_INVALID_PARAMETER, 8, false},
      {"null guid", u"Flags", nullptr, 8, true, EFI_INVALID_PARAMETER, 8, false},
      {"big enough but null data", u"Flags", &kVendor, 8, false, EFI_INVALID_PARAMETER, 8, false},
  };
  for (const Case &c : cases) {
    uint8_t buffer[64];
    // 0xEE is not among the bytes of Flags, so any byte the store writes shows up against the
    // fill.
    std::memset(buffer, 0xEE, sizeof buffer);
    // DataSize is both input and output, so each case works on a copy: 1 goes in and 8 comes out
    // for the short buffer, while an absent name leaves 8 as it was.
    UINTN size = c.size;
    UINT32 attributes = 0xFFFFFFFF;
    EXPECT_EQ(store.GetVariable(c.name, c.guid, &attributes, &size, c.with_buffer ? buffer : nullptr), c.status)
        << c.what;
    EXPECT_EQ(size, c.size_after) << c.what;
    if (c.data_written) {
      EXPECT_EQ(buffer[0], 0x11) << c.what;
      EXPECT_EQ(buffer[7], 0x88) << c.what;
      // Byte 8 is the first one after the variable; the 64-byte case would reveal a store that
      // copied the buffer's size instead of the variable's.
      EXPECT_EQ(buffer[8], 0xEE) << c.what << ": wrote past the variable";
      EXPECT_EQ(attributes, kBootOnly) << c.what;
    } else {
      EXPECT_EQ(buffer[0], 0xEE) << c.what << ": buffer touched";
      // A successful read of the zero-sized variable may fill in the attributes, so only failures
      // must leave the all-ones marker alone.
      if (c.status != EFI_SUCCESS) {
        EXPECT_EQ(attributes, 0xFFFFFFFFu) << c.what;
      }
    }
  }
  // Null size pointer, and the attributes pointer is optional.
  uint8_t buffer[8];
  EXPECT_EQ(store.GetVariable(u"Flags", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
  UINTN size = 8;
  EXPECT_EQ(store.GetVariable(u"Flags", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);
}

TEST_F(VariableStoreTest, CallsAreRecordedWithArgumentsAndResult) {
  uint8_t byte = 0;
  UINTN size = 1;
  EXPECT_EQ(store.GetVariable(u"Flags", &kVendor, nullptr, &size, &byte), EFI_BUFFER_TOO_SMALL);
  // The fixture's two Set calls leave no record; only the service call above does.
  ASSERT_EQ(store.calls().size(), 1u);
  const VariableCall &call = store.calls()[0];
  EXPECT_EQ(call.service, VariableService::kGet);
  EXPECT_EQ(call.name, u"Flags");
  EXPECT_TRUE(call.guid == kVendor);
  EXPECT_FALSE(call.attributes_given);
  EXPECT_EQ(call.size_in, 1u);
  EXPECT_EQ(call.size_out, 8u);
  EXPECT_TRUE(call.data_given);
  EXPECT_EQ(call.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(byte, 0) << "a too-small buffer is left alone";
  // A read that ended in EFI_BUFFER_TOO_SMALL still counts as a get.
  EXPECT_EQ(store.CountGets(u"Flags", kVendor), 1u);
  EXPECT_EQ(store.CountGets(u"Flags", kOtherVendor), 0u);
}

TEST_F(VariableStoreTest, ForcedFailureAndRuntimeVisibility) {
  // The buffer is large enough for Flags, so only the forced status can make this read fail.
  store.FailGet(u"Flags", kVendor, EFI_DEVICE_ERROR);
  uint8_t buffer[8];
  UINTN size = sizeof buffer;
  EXPECT_EQ(store.GetVariable(u"Flags", &kVendor, nullptr, &size, buffer), EFI_DEVICE_ERROR);
  // Without this the forced error could hide the EFI_NOT_FOUND expected further down.
  store.ClearFailures();
  store.Set(u"Runtime", kVendor, kBootOnly | EFI_VARIABLE_RUNTIME_ACCESS, buffer, 1);
  // From here a variable without runtime access is reported as not found, although it was readable
  // before.
  store.SetBootServicesEnded(true);
  // The previous call may have changed the size, so it is set again before each read.
  size = sizeof buffer;
  EXPECT_EQ(store.GetVariable(u"Flags", &kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);
  size = sizeof buffer;
  EXPECT_EQ(store.GetVariable(u"Runtime", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);
}

TEST_F(VariableStoreTest, SetVariableCreatesReplacesAppendsAndDeletes) {
  const uint8_t one[] = {1}, two[] = {2, 2};
  EXPECT_EQ(store.SetVariable(u"New", &kVendor, kBootOnly, sizeof one, one), EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"New", kVendor)->data, std::vector<uint8_t>({1}));
  // The append bit asks for an operation and is not held against the stored attributes: {1}
  // followed by {2, 2} gives {1, 2, 2}.
  EXPECT_EQ(store.SetVariable(u"New", &kVendor, kBootOnly | EFI_VARIABLE_APPEND_WRITE, sizeof two, two),
            EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"New", kVendor)->data, std::vector<uint8_t>({1, 2, 2}));
  EXPECT_EQ(store.SetVariable(u"New", &kVendor, kBootOnly | EFI_VARIABLE_NON_VOLATILE, 1, one),
            EFI_INVALID_PARAMETER) << "attributes of an existing variable cannot change";
  // Size zero without the append bit deletes the variable, so repeating the call below finds
  // nothing to delete.
  EXPECT_EQ(store.SetVariable(u"New", &kVendor, kBootOnly, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(store.Find(u"New", kVendor), nullptr);
  EXPECT_EQ(store.SetVariable(u"New", &kVendor, kBootOnly, 0, nullptr), EFI_NOT_FOUND);

  struct Case {
    const char *what;
    const char16_t *name;
    const EFI_GUID *guid;
    UINT32 attributes;
    UINTN size;
    const void *data;
    EFI_STATUS status;
  } cases[] = {
      {"null name", nullptr, &kVendor, kBootOnly, 1, one, EFI_INVALID_PARAMETER},
      {"empty name", u"", &kVendor, kBootOnly, 1, one, EFI_INVALID_PARAMETER},
      {"null guid", u"X", nullptr, kBootOnly, 1, one, EFI_INVALID_PARAMETER},
      {"size without data", u"X", &kVendor, kBootOnly, 1, nullptr, EFI_INVALID_PARAMETER},
      {"runtime without boot access", u"X", &kVendor, EFI_VARIABLE_RUNTIME_ACCESS, 1, one, EFI_INVALID_PARAMETER},
      {"authenticated", u"X", &kVendor, kBootOnly | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 1, one,
       EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(store.SetVariable(c.name, c.guid, c.attributes, c.size, c.data), c.status) << c.what;
    // Two means Flags and Empty; New was deleted above, so a refused call that still created X
    // would make it three.
    EXPECT_EQ(store.variables().size(), 2u) << c.what << ": store changed";
  }
}

TEST_F(VariableStoreTest, GetNextVariableNameWalksInCreationOrder) {
  // An empty current name asks for the first variable; after that each call gets back the name and
  // GUID the previous one returned.
  CHAR16 name[16] = {0};
  EFI_GUID guid{};
  std::vector<std::u16string> seen;
  for (;;) {
    // The size is in bytes, 32 here, and is renewed each round because the call replaces it with
    // the length of the name it returned.
    UINTN size = sizeof name;
    const EFI_STATUS status = store.GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    // The returned size includes the terminator: Flags has five characters, so (5 + 1) * 2 = 12
    // bytes.
    EXPECT_EQ(size, (std::u16string(name).size() + 1) * 2);
    EXPECT_TRUE(guid == kVendor);
    seen.emplace_back(name);
    // Ends the test if the walk starts to repeat, which would otherwise loop without end.
    ASSERT_LE(seen.size(), 2u);
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Flags", u"Empty"}));

  // Too small a buffer tells the size; an unknown current name is refused.
  CHAR16 tiny[2] = {0};
  // Room for two characters, 4 bytes, while the first name, Flags, needs 12.
  UINTN size = sizeof tiny;
  EXPECT_EQ(store.GetNextVariableName(&size, tiny, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  CHAR16 unknown[] = u"Nope";
  size = sizeof unknown;
  EXPECT_EQ(store.GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(store.GetNextVariableName(nullptr, unknown, &guid), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace host
