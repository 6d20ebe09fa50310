// Inside the registry store: one root file in memory, its parser and its writer. Only
// registry.cc and the parser's fuzz target use this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace zplat::regfile {

struct NamedValue {
  std::u16string name;  // empty: the default value
  RegValue value;
};

struct Key {
  std::u16string path;  // below the root, components joined by backslashes, as created
  std::vector<NamedValue> values;
};

// The keys of one root, by folded path (ASCII lower case, separators as 0x01) so that a key
// sorts right before its subkeys. The root itself is the key with the empty path.
using Hive = std::map<std::u16string, Key>;

// The map key of a path given as its components.
std::u16string Fold(const std::vector<std::u16string>& components);
bool SameName(std::u16string_view a, std::u16string_view b);

// Splits a key path into components; false for a component that the file cannot hold
// (a control character, more than 255 units).
bool SplitPath(std::u16string_view path, std::vector<std::u16string>* components);

// Adds the key and every missing parent (the root included).
Key& EnsureKey(Hive& hive, const std::vector<std::u16string>& components);

// Parses a whole root file whose keys must all lie below rootName ("HKEY_LOCAL_MACHINE").
// An empty input is an empty hive. false for anything the writer would not produce in the
// same shape: an unknown header, a line outside the grammar, a value before the first key, a
// key of another root, a deletion entry.
bool Parse(const uint8_t* data, size_t size, std::u16string_view rootName, Hive* out);

// The file for a hive: byte order mark, header, every key in order with its values.
std::vector<uint8_t> Format(const Hive& hive, std::u16string_view rootName);

}  // namespace zplat::regfile
