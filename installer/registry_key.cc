/*
 * Keeps an open key as a root, a path and a flag, and hands that path to the store anew for each
 * read and write. The free functions need no key object: they put the key and its value into a
 * batch, and the one-call form is the batch form followed by a commit. Both ways build their data
 * with TextValue, so a value looks the same whichever way it was written.
 */
#include "installer/registry_key.h"

namespace installer {

bool CRegistryKey::Open(zplat::RegRoot root, std::u16string_view subkey, bool create) {
  Close();
  root_ = root;
  path_.Assign(subkey);
  if (!path_.IsEmpty() && !path_.EndsWith(u'\\')) path_.Append(u"\\");
  zplat::RegStatus st = zplat::RegKeyExists(root_, path_.View());
  // Only kNotFound leads to creation; after another failure the key stays closed even with create
  // set.
  if (st == zplat::RegStatus::kNotFound && create) st = zplat::RegCreateKey(root_, path_.View());
  open_ = st == zplat::RegStatus::kOk;
  return open_;
}

bool CRegistryKey::Read(std::u16string_view name, std::u16string* text) const {
  if (!open_) return false;
  zplat::RegValue v;
  if (zplat::RegGetValue(root_, path_.View(), name, &v) != zplat::RegStatus::kOk) return false;
  // An odd last byte makes a unit of its own, as a buffer one unit longer than the data would.
  std::u16string out;
  for (size_t i = 0; i < v.data.size(); i += 2) {
    // Low byte first: the bytes 2D 4E give the unit 0x4E2D.
    const char16_t c = static_cast<char16_t>(v.data[i] | (i + 1 < v.data.size() ? v.data[i + 1] << 8 : 0));
    if (c == 0) break;
    out.push_back(c);
  }
  *text = std::move(out);
  return true;
}

bool CRegistryKey::Write(std::u16string_view name, std::u16string_view text, bool expandable) const {
  if (!open_) return false;
  return zplat::RegSetValue(root_, path_.View(), name, TextValue(text, expandable)) == zplat::RegStatus::kOk;
}

void CRegistryKey::Close() {
  open_ = false;
  path_.Assign({});
}

zplat::RegValue TextValue(std::u16string_view text, bool expandable) {
  return {expandable ? zplat::kRegExpandSz : zplat::kRegSz, zplat::RegTextData(text)};
}

bool WriteRegistryValue(zplat::RegRoot root, std::u16string_view subkey, std::u16string_view name,
                        std::u16string_view text, bool expandable) {
  zplat::RegBatch batch(root);
  WriteRegistryValue(batch, subkey, name, text, expandable);
  return batch.Commit() == zplat::RegStatus::kOk;
}

void WriteRegistryValue(zplat::RegBatch& batch, std::u16string_view subkey, std::u16string_view name,
                        std::u16string_view text, bool expandable) {
  batch.CreateKey(subkey);
  batch.SetValue(subkey, name, TextValue(text, expandable));
}

}  // namespace installer
