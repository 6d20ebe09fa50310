// Finding a module's embedded .res image from its load handle. The build (zv_resources in
// cmake/zv.cmake) puts the image into an allocated ELF note, which the loader maps with the rest
// of the module and lists among its program headers; so the image is read in place, with no
// exported symbol and no second look at the file.
#include "platform/res/embedded.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

#include "platform/bytes.h"
#include "platform/res/resources.h"

namespace zplat::res {
namespace {

struct Search {
  const link_map* map = nullptr;
  std::span<const uint8_t> found;
  bool matched = false;
};

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Walks the notes of one PT_NOTE segment (4- or 8-byte note alignment).
std::span<const uint8_t> FindNote(const uint8_t* seg, size_t size, size_t align) {
  size_t off = 0;
  while (size - off >= 12) {
    ByteReader r(seg + off, size - off);
    const uint32_t nameSize = r.u32le();
    const uint32_t descSize = r.u32le();
    const uint32_t type = r.u32le();
    const size_t nameOff = off + 12;
    const size_t descOff = nameOff + AlignUp(nameSize, align);
    if (nameSize > size || descSize > size || descOff > size || descSize > size - descOff) break;
    if (type == kResourceNoteType && nameSize == sizeof(kResourceNoteName) &&
        std::memcmp(seg + nameOff, kResourceNoteName, nameSize) == 0) {
      return {seg + descOff, descSize};
    }
    off = descOff + AlignUp(descSize, align);
  }
  return {};
}

int Visit(dl_phdr_info* info, size_t, void* arg) {
  auto* s = static_cast<Search*>(arg);
  if (info->dlpi_addr != s->map->l_addr) return 0;
  // Same base address is not proof enough (a non-PIE program has base 0): the dynamic
  // section must be the one the handle's link map names.
  bool same = false;
  for (int i = 0; i < info->dlpi_phnum && !same; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    same = ph.p_type == PT_DYNAMIC && reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr) ==
                                          static_cast<const void*>(s->map->l_ld);
  }
  if (!same) return 0;
  s->matched = true;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const size_t align = ph.p_align == 8 ? 8 : 4;
    auto found = FindNote(reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz, align);
    if (!found.empty()) {
      s->found = found;
      break;
    }
  }
  return 1;
}

}  // namespace

std::span<const uint8_t> EmbeddedImage(void* module, std::string* error) {
  void* self = nullptr;
  if (!module) {
    self = dlopen(nullptr, RTLD_NOW);
    module = self;
  }
  Search s;
  link_map* map = nullptr;
  if (!module || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) {
    if (self) dlclose(self);
    if (error) *error = "not a loaded module";
    return {};
  }
  s.map = map;
  dl_iterate_phdr(Visit, &s);
  if (self) dlclose(self);
  if (s.found.empty() && error) *error = s.matched ? "the module carries no resources" : "module not found";
  return s.found;
}

bool ResourceSet::OpenModule(ModuleHandle module, std::string* error) {
  entries_.clear();
  const std::span<const uint8_t> image = EmbeddedImage(module, error);
  if (image.empty()) return false;
  return Parse(image, error);
}

}  // namespace zplat::res
