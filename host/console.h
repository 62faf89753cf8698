// The firmware console: ConOut and StdErr (Simple Text Output) whose text is
// kept as a transcript, and ConIn (Simple Text Input and Simple Text Input
// Ex) that delivers keys queued by a script. Each stream has its own
// handle, as the system table names them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "efi/protocol/simple_text_io.h"

namespace host {

class FirmwareEnvironment;

// Keys from a script: characters stand for themselves; "\n" (and "\r") is
// Enter, "\t" Tab, "\b" Backspace, "\e" Escape, "\\" a backslash, and
// "{up}", "{down}", "{left}", "{right}" the arrow keys. An unknown escape
// is an error (returns false, *error says which).
bool ParseScriptedKeys(const std::string &text, std::vector<EFI_INPUT_KEY> *keys, std::string *error);

class Console {
 public:
  // The text modes offered: mode 0 is 80 x 25, as every console has.
  static constexpr UINTN kColumns = 80;
  static constexpr UINTN kRows = 25;

  explicit Console(FirmwareEnvironment &env);
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // Installs the three handles and points the system table at them.
  EFI_STATUS Install();
  bool installed() const { return in_handle_ != nullptr; }

  void QueueKeys(const std::vector<EFI_INPUT_KEY> &keys);
  size_t keys_pending() const { return keys_.size(); }
  size_t keys_read() const { return keys_read_; }
  // Reads that found no key waiting.
  uint64_t empty_reads() const { return empty_reads_; }
  // Called on every read that finds no key (the application waits for the
  // user); the owner may end the application's run from there.
  void SetEmptyReadObserver(std::function<void()> observer) { on_empty_read_ = std::move(observer); }

  // Everything written to ConOut and StdErr, as UTF-8, with carriage
  // returns dropped.
  const std::string &transcript() const { return transcript_; }
  void ClearTranscript() { transcript_.clear(); }

 private:
  struct Output {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;  // first: the protocol pointer is the object's
    SIMPLE_TEXT_OUTPUT_MODE mode;
    Console *owner;
  };
  struct Input {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    Console *owner;
  };
  struct InputEx {
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL protocol;
    Console *owner;
  };

  static Console &Of(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p) { return *reinterpret_cast<Output *>(p)->owner; }
  static Output &OutputOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p) { return *reinterpret_cast<Output *>(p); }

  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN) noexcept;
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text) noexcept;
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text) noexcept;
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns,
                                     UINTN *rows) noexcept;
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode) noexcept;
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) noexcept;
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) noexcept;
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column,
                                             UINTN row) noexcept;
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) noexcept;

  static EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN) noexcept;
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) noexcept;
  static EFI_STATUS EFIAPI InputResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, BOOLEAN) noexcept;
  static EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_DATA *key) noexcept;
  static EFI_STATUS EFIAPI SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, UINT8 *toggle) noexcept;
  static EFI_STATUS EFIAPI RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_DATA *key,
                                             EFI_KEY_NOTIFY_FUNCTION notify, VOID **handle) noexcept;
  static EFI_STATUS EFIAPI UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, VOID *handle) noexcept;
  static VOID EFIAPI KeyWaitNotify(EFI_EVENT event, VOID *context) noexcept;

  void InitOutput(Output &o);
  void Write(Output &o, const CHAR16 *text);
  EFI_STATUS TakeKey(EFI_INPUT_KEY *key);

  FirmwareEnvironment &env_;
  Output out_{};
  Output err_{};
  Input in_{};
  InputEx in_ex_{};
  EFI_HANDLE in_handle_ = nullptr;
  EFI_HANDLE out_handle_ = nullptr;
  EFI_HANDLE err_handle_ = nullptr;
  std::deque<EFI_INPUT_KEY> keys_;
  size_t keys_read_ = 0;
  uint64_t empty_reads_ = 0;
  std::function<void()> on_empty_read_;
  std::string transcript_;
  // Registrations of key notifications: never called (scripted keys have
  // no key-press moment), kept so that Unregister can check its handle.
  std::vector<std::unique_ptr<EFI_KEY_DATA>> notify_handles_;
};

}  // namespace host
