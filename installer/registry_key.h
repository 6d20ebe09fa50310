// The setup program's access to the registry: an open key and one-call value writes. Texts
// are UTF-16; every value is read and written as text.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry.h"

namespace installer {

// An owned wide text.
class CWideBuffer {
 public:
  CWideBuffer() = default;
  explicit CWideBuffer(std::u16string_view text) : text_(text) {}

  void Assign(std::u16string_view text) { text_.assign(text); }
  void Append(std::u16string_view text) { text_.append(text); }
  bool IsEmpty() const { return text_.empty(); }
  // Whether the text is not empty and its last character is c.
  bool EndsWith(char16_t c) const { return !text_.empty() && text_.back() == c; }
  std::u16string_view View() const { return text_; }
  size_t Length() const { return text_.size(); }

 private:
  std::u16string text_;
};

// One key of the registry, opened below a root. The store keeps no handles: an open key is a
// path that existed (or was created) when it was opened; a key removed since then makes the
// next read or write fail.
class CRegistryKey {
 public:
  CRegistryKey() = default;
  ~CRegistryKey() { Close(); }
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // Opens root\subkey; when it does not exist and create is set, creates it with its missing
  // parents. true when a key is open afterwards. An open key is closed first.
  bool Open(zplat::RegRoot root, std::u16string_view subkey, bool create);
  // Reads a value (empty name: the default value) of any type as text: its bytes as UTF-16
  // units up to the first zero unit. false without an open key or when the value is missing;
  // *text is then left unchanged.
  bool Read(std::u16string_view name, std::u16string* text) const;
  // Writes text with its terminator as REG_EXPAND_SZ when expandable, else REG_SZ. false
  // without an open key or when the store refuses it.
  bool Write(std::u16string_view name, std::u16string_view text, bool expandable) const;
  void Close();
  bool IsOpen() const { return open_; }

 private:
  zplat::RegRoot root_ = zplat::RegRoot::kLocalMachine;
  bool open_ = false;
  CWideBuffer path_;  // ends with a backslash when not empty
};

// A text value as CRegistryKey::Write stores it: with its terminator, REG_EXPAND_SZ when
// expandable, else REG_SZ.
zplat::RegValue TextValue(std::u16string_view text, bool expandable);

// Opens (creating when missing) root\subkey and writes one text value; true on success.
bool WriteRegistryValue(zplat::RegRoot root, std::u16string_view subkey, std::u16string_view name,
                        std::u16string_view text, bool expandable);
// The same as one change among others of a batch: the key (created when missing), then the value.
void WriteRegistryValue(zplat::RegBatch& batch, std::u16string_view subkey, std::u16string_view name,
                        std::u16string_view text, bool expandable);

}  // namespace installer
