// The registry, kept as one text file per root in the standard registry export format
// ("Windows Registry Editor Version 5.00", UTF-16LE with a byte order mark, CRLF lines) below
// the system root: Registry/HKEY_LOCAL_MACHINE.reg and Registry/HKEY_CURRENT_USER.reg.
// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes.
//
// Key paths are backslash-separated below the root ("Software\Classes\.tvq"); empty
// components and a leading or trailing backslash are ignored. Key and value names compare
// without regard to ASCII case and keep the case they were created with. The empty value name
// is the key's default value. Values keep their type and bytes; text values are UTF-16LE with
// their terminator, as the system stores them.
//
// Every change reads the file, changes it and writes it anew by an atomic rename, all under an
// exclusive lock on "<file>.lock", so changes from several threads or processes never lose one
// another. Several changes that must not be seen half done go in one RegBatch: one read, one
// rewrite. Reads take no lock: they always see one complete version of the file. A file that
// cannot be parsed is never overwritten; every call on that root then fails.
//
// Calls run on the caller's thread and hold no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api.h"

namespace zplat {

enum class RegRoot { kClassesRoot, kCurrentUser, kLocalMachine };

// Value types, numbered as the system numbers them.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;

// A root file larger than this is not read (and so never rewritten).
inline constexpr size_t kMaxRegistryFileBytes = 16u << 20;

struct RegValue {
  uint32_t type = kRegSz;
  std::vector<uint8_t> data;
};

enum class [[nodiscard]] RegStatus{
    kOk,
    kNotFound,  // the key or the value does not exist
    kInvalid,   // a name that cannot be stored (a line break; a key component over 255 units)
    kFailed,    // the file could not be read, parsed, locked or written
};

// kOk when the key exists (the root itself always exists).
ZPLAT_API RegStatus RegKeyExists(RegRoot root, std::u16string_view path);
// Creates the key and every missing parent; kOk also when it existed already.
ZPLAT_API RegStatus RegCreateKey(RegRoot root, std::u16string_view path);
// Reads one value into *out (left unchanged unless kOk).
ZPLAT_API RegStatus RegGetValue(RegRoot root, std::u16string_view path, std::u16string_view name,
                                RegValue* out);
// Sets one value of an existing key (kNotFound when the key is missing; a root, HKEY_CLASSES_ROOT
// included, always exists); a value of that name is replaced, whatever its old type.
ZPLAT_API RegStatus RegSetValue(RegRoot root, std::u16string_view path, std::u16string_view name,
                                const RegValue& value);
// Removes one value; kNotFound when the key or the value is missing.
ZPLAT_API RegStatus RegDeleteValue(RegRoot root, std::u16string_view path, std::u16string_view name);
// Removes the key with all its subkeys and values; kNotFound when it is missing; the root
// itself cannot be removed (kInvalid).
ZPLAT_API RegStatus RegDeleteKey(RegRoot root, std::u16string_view path);

// Changes to one root, applied all together or not at all. They are collected in order and
// checked and applied by Commit, which reads the root's file, applies each change to it and,
// when every one succeeded, writes the file once (only when something differs); other readers
// and writers see the file before the batch or after it, never in between. When a change fails,
// or the file cannot be read or written, nothing is written: the file stays byte for byte as it
// was, and Commit returns the status of the first change that failed (kFailed for the file).
// Each change fails as the single call of the same name would. Commit empties the batch.
class ZPLAT_API RegBatch {
 public:
  explicit RegBatch(RegRoot root) : root_(root) {}

  // As RegCreateKey.
  void CreateKey(std::u16string_view path);
  // As RegSetValue: the key must exist, or have been created by an earlier change of the batch.
  void SetValue(std::u16string_view path, std::u16string_view name, const RegValue& value);
  // As RegDeleteValue and RegDeleteKey.
  void DeleteValue(std::u16string_view path, std::u16string_view name);
  void DeleteKey(std::u16string_view path);

  RegStatus Commit();

 private:
  enum class Op : uint8_t { kCreateKey, kSetValue, kDeleteValue, kDeleteKey };
  struct Step {
    Op op;
    std::u16string path;
    std::u16string name;
    RegValue value;
  };
  RegRoot root_;
  std::vector<Step> steps_;
};

// Text value data as the system stores it: UTF-16LE units followed by one zero unit.
ZPLAT_API std::vector<uint8_t> RegTextData(std::u16string_view text);

// The file that holds a root (HKEY_CLASSES_ROOT gives the HKEY_LOCAL_MACHINE file).
ZPLAT_API std::string RegistryFilePath(RegRoot root);

}  // namespace zplat
