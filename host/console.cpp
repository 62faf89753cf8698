#include "host/console.h"

#include <algorithm>

#include "host/environment.h"
#include "host/service_thunk.h"

namespace host {
namespace {

using thunk::Serve;

constexpr EFI_INPUT_KEY Char(char16_t c) { return EFI_INPUT_KEY{SCAN_NULL, c}; }
constexpr EFI_INPUT_KEY Scan(UINT16 code) { return EFI_INPUT_KEY{code, 0}; }

void AppendUtf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Longest string OutputString reads before it decides the string has no
// terminator.
constexpr size_t kMaxStringChars = 64 * 1024;

}  // namespace

bool ParseScriptedKeys(const std::string &text, std::vector<EFI_INPUT_KEY> *keys, std::string *error) {
  static const struct {
    const char *name;
    UINT16 scan;
  } kNamed[] = {{"{up}", SCAN_UP}, {"{down}", SCAN_DOWN}, {"{left}", SCAN_LEFT}, {"{right}", SCAN_RIGHT}};
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') {
      bool found = false;
      for (const auto &n : kNamed) {
        if (text.compare(i, std::char_traits<char>::length(n.name), n.name) == 0) {
          keys->push_back(Scan(n.scan));
          i += std::char_traits<char>::length(n.name) - 1;
          found = true;
          break;
        }
      }
      if (!found) keys->push_back(Char(u'{'));
      continue;
    }
    if (c != '\\') {
      keys->push_back(Char(static_cast<unsigned char>(c)));
      continue;
    }
    if (i + 1 == text.size()) {
      if (error) *error = "a key script ends with a lone backslash";
      return false;
    }
    switch (text[++i]) {
      case 'n':
      case 'r': keys->push_back(Char(u'\r')); break;
      case 't': keys->push_back(Char(u'\t')); break;
      case 'b': keys->push_back(Char(u'\b')); break;
      case 'e': keys->push_back(Scan(SCAN_ESC)); break;
      case '\\': keys->push_back(Char(u'\\')); break;
      default:
        if (error) *error = std::string("unknown key escape \\") + text[i];
        return false;
    }
  }
  return true;
}

Console::Console(FirmwareEnvironment &env) : env_(env) {
  InitOutput(out_);
  InitOutput(err_);
  in_.protocol.Reset = InputReset;
  in_.protocol.ReadKeyStroke = ReadKeyStroke;
  in_.owner = this;
  in_ex_.protocol.Reset = InputResetEx;
  in_ex_.protocol.ReadKeyStrokeEx = ReadKeyStrokeEx;
  in_ex_.protocol.SetState = SetState;
  in_ex_.protocol.RegisterKeyNotify = RegisterKeyNotify;
  in_ex_.protocol.UnregisterKeyNotify = UnregisterKeyNotify;
  in_ex_.owner = this;
}

Console::~Console() = default;

void Console::InitOutput(Output &o) {
  o.protocol.Reset = Reset;
  o.protocol.OutputString = OutputString;
  o.protocol.TestString = TestString;
  o.protocol.QueryMode = QueryMode;
  o.protocol.SetMode = SetMode;
  o.protocol.SetAttribute = SetAttribute;
  o.protocol.ClearScreen = ClearScreen;
  o.protocol.SetCursorPosition = SetCursorPosition;
  o.protocol.EnableCursor = EnableCursor;
  o.protocol.Mode = &o.mode;
  o.mode.MaxMode = 1;
  o.mode.Mode = 0;
  o.mode.Attribute = 0x07;  // light grey on black
  o.mode.CursorVisible = TRUE;
  o.owner = this;
}

EFI_STATUS Console::Install() {
  if (installed()) return EFI_ALREADY_STARTED;
  EventService &events = env_.events();
  EFI_STATUS status = events.Create(EVT_NOTIFY_WAIT, TPL_NOTIFY, KeyWaitNotify, this, nullptr, &in_.protocol.WaitForKey);
  if (EFI_ERROR(status)) return status;
  status = events.Create(EVT_NOTIFY_WAIT, TPL_NOTIFY, KeyWaitNotify, this, nullptr, &in_ex_.protocol.WaitForKeyEx);
  if (EFI_ERROR(status)) return status;
  HandleDatabase &handles = env_.handles();
  EFI_HANDLE in = nullptr, out = nullptr, err = nullptr;
  const ProtocolPair in_pairs[] = {{&EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &in_.protocol},
                                   {&EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &in_ex_.protocol}};
  status = handles.InstallMultipleProtocolInterfaces(&in, in_pairs);
  if (EFI_ERROR(status)) return status;
  status = handles.InstallProtocolInterface(&out, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                            &out_.protocol);
  if (EFI_ERROR(status)) return status;
  status = handles.InstallProtocolInterface(&err, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                            &err_.protocol);
  if (EFI_ERROR(status)) return status;
  in_handle_ = in;
  out_handle_ = out;
  err_handle_ = err;
  EFI_SYSTEM_TABLE *st = env_.SystemTable();
  st->ConsoleInHandle = in;
  st->ConIn = &in_.protocol;
  st->ConsoleOutHandle = out;
  st->ConOut = &out_.protocol;
  st->StandardErrorHandle = err;
  st->StdErr = &err_.protocol;
  env_.UpdateTableChecksums();
  return EFI_SUCCESS;
}

void Console::QueueKeys(const std::vector<EFI_INPUT_KEY> &keys) { keys_.insert(keys_.end(), keys.begin(), keys.end()); }

void Console::Write(Output &o, const CHAR16 *text) {
  for (size_t i = 0; i < kMaxStringChars && text[i] != 0; ++i) {
    const char16_t c = text[i];
    switch (c) {
      case u'\r': o.mode.CursorColumn = 0; break;
      case u'\n':
        transcript_ += '\n';
        o.mode.CursorRow = std::min<INT32>(o.mode.CursorRow + 1, kRows - 1);
        break;
      case u'\b':
        if (o.mode.CursorColumn > 0) --o.mode.CursorColumn;
        break;
      default:
        AppendUtf8(transcript_, c);
        if (++o.mode.CursorColumn == static_cast<INT32>(kColumns)) {
          o.mode.CursorColumn = 0;
          o.mode.CursorRow = std::min<INT32>(o.mode.CursorRow + 1, kRows - 1);
        }
        break;
    }
  }
}

EFI_STATUS Console::TakeKey(EFI_INPUT_KEY *key) {
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  if (keys_.empty()) {
    ++empty_reads_;
    return EFI_NOT_READY;
  }
  *key = keys_.front();
  keys_.pop_front();
  ++keys_read_;
  return EFI_SUCCESS;
}

// ---- Output members -----------------------------------------------------------

EFI_STATUS EFIAPI Console::Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN) noexcept {
  return Serve("SimpleTextOutput.Reset", TPL_NOTIFY, [&](FirmwareEnvironment &) {
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    Output &o = OutputOf(self);
    o.mode.Mode = 0;
    o.mode.Attribute = 0x07;
    o.mode.CursorColumn = o.mode.CursorRow = 0;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Console::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text) noexcept {
  return Serve("SimpleTextOutput.OutputString", TPL_NOTIFY, [&](FirmwareEnvironment &) {
    if (self == nullptr || text == nullptr) return EFI_INVALID_PARAMETER;
    Of(self).Write(OutputOf(self), text);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Console::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text) noexcept {
  return Serve("SimpleTextOutput.TestString", TPL_NOTIFY, [&](FirmwareEnvironment &) {
    return self == nullptr || text == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Console::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns,
                                     UINTN *rows) noexcept {
  return Serve("SimpleTextOutput.QueryMode", TPL_NOTIFY, [&](FirmwareEnvironment &) {
    if (self == nullptr || columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
    if (mode != 0) return EFI_UNSUPPORTED;
    *columns = kColumns;
    *rows = kRows;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Console::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode) noexcept {
  return Serve("SimpleTextOutput.SetMode", TPL_NOTIFY, [&](FirmwareEnvironment &) {
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (mode != 0) return EFI_UNSUPPORTED;
    Output &o = OutputOf(self);
    o.mode.CursorColumn = o.mode.CursorRow = 0;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Console::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) noexcept {
  return Serve("SimpleTextOutput.SetAttribute", TPL_NOTIFY, [&](FirmwareEnvironment &) {
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (attribute > 0x7F) return EFI_UNSUPPORTED;
    OutputOf(self).mode.Attribute = static_cast<INT32>(attribute);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Console::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) noexcept {
  return Serve("SimpleTextOutput.ClearScreen", TPL_NOTIFY, [&](FirmwareEnvironment &) {
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    Output &o = OutputOf(self);
    o.mode.CursorColumn = o.mode.CursorRow = 0;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Console::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column,
                                             UINTN row) noexcept {
  return Serve("SimpleTextOutput.SetCursorPosition", TPL_NOTIFY, [&](FirmwareEnvironment &) {
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (column >= kColumns || row >= kRows) return EFI_UNSUPPORTED;
    Output &o = OutputOf(self);
    o.mode.CursorColumn = static_cast<INT32>(column);
    o.mode.CursorRow = static_cast<INT32>(row);
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Console::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) noexcept {
  return Serve("SimpleTextOutput.EnableCursor", TPL_NOTIFY, [&](FirmwareEnvironment &) {
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    OutputOf(self).mode.CursorVisible = visible;
    return EFI_SUCCESS;
  });
}

// ---- Input members -------------------------------------------------------------

EFI_STATUS EFIAPI Console::InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN) noexcept {
  return Serve("SimpleTextInput.Reset", TPL_CALLBACK,
               [&](FirmwareEnvironment &) { return self == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; });
}

EFI_STATUS EFIAPI Console::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) noexcept {
  Console *console = self == nullptr ? nullptr : reinterpret_cast<Input *>(self)->owner;
  const EFI_STATUS status = Serve("SimpleTextInput.ReadKeyStroke", TPL_CALLBACK, [&](FirmwareEnvironment &) {
    return console == nullptr ? EFI_INVALID_PARAMETER : console->TakeKey(key);
  });
  // Outside the service frame: the observer may end the application here.
  if (status == EFI_NOT_READY && console->on_empty_read_) console->on_empty_read_();
  return status;
}

EFI_STATUS EFIAPI Console::InputResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, BOOLEAN) noexcept {
  return Serve("SimpleTextInputEx.Reset", TPL_CALLBACK,
               [&](FirmwareEnvironment &) { return self == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; });
}

EFI_STATUS EFIAPI Console::ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_DATA *key) noexcept {
  Console *console = self == nullptr ? nullptr : reinterpret_cast<InputEx *>(self)->owner;
  const EFI_STATUS status = Serve("SimpleTextInputEx.ReadKeyStrokeEx", TPL_CALLBACK, [&](FirmwareEnvironment &) {
    if (console == nullptr || key == nullptr) return EFI_INVALID_PARAMETER;
    key->KeyState = EFI_KEY_STATE{0, 0};  // no shift or toggle state is reported
    return console->TakeKey(&key->Key);
  });
  if (status == EFI_NOT_READY && console->on_empty_read_) console->on_empty_read_();
  return status;
}

EFI_STATUS EFIAPI Console::SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, UINT8 *toggle) noexcept {
  return Serve("SimpleTextInputEx.SetState", TPL_CALLBACK, [&](FirmwareEnvironment &) {
    if (self == nullptr || toggle == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_UNSUPPORTED;  // no lock keys to set
  });
}

EFI_STATUS EFIAPI Console::RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, EFI_KEY_DATA *key,
                                             EFI_KEY_NOTIFY_FUNCTION notify, VOID **handle) noexcept {
  return Serve("SimpleTextInputEx.RegisterKeyNotify", TPL_CALLBACK, [&](FirmwareEnvironment &) {
    if (self == nullptr || key == nullptr || notify == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
    Console &c = *reinterpret_cast<InputEx *>(self)->owner;
    c.notify_handles_.push_back(std::make_unique<EFI_KEY_DATA>(*key));
    *handle = c.notify_handles_.back().get();
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI Console::UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *self, VOID *handle) noexcept {
  return Serve("SimpleTextInputEx.UnregisterKeyNotify", TPL_CALLBACK, [&](FirmwareEnvironment &) {
    if (self == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
    auto &list = reinterpret_cast<InputEx *>(self)->owner->notify_handles_;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto &p) { return p.get() == handle; });
    if (it == list.end()) return EFI_INVALID_PARAMETER;
    list.erase(it);
    return EFI_SUCCESS;
  });
}

VOID EFIAPI Console::KeyWaitNotify(EFI_EVENT event, VOID *context) noexcept {
  auto *console = static_cast<Console *>(context);
  if (!console->keys_.empty()) console->env_.events().Signal(event);
}

}  // namespace host
