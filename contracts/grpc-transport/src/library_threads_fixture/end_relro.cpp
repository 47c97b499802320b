// Ends the read-only-after-relocation region (PT_GNU_RELRO) of an object
// linked with tail.ld where its .fixture_tail section begins: inside the page
// of its global offset table. The linker ends that region on a page of the
// largest size it links for; a system whose pages are larger (64 KiB on
// AArch64, for a link for 4 KiB) finds it ending inside its last page, which
// the loader then leaves writable, beside the object's writable data. This
// gives that layout to a system of 4 KiB pages.
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint64_t kPage = 4096;

int fail(const char* why) {
  std::fprintf(stderr, "end_relro: %s\n", why);
  return 1;
}

template <class T>
T* at(std::vector<char>& file, std::uint64_t offset, std::uint64_t count = 1) {
  if (offset > file.size() || count > (file.size() - offset) / sizeof(T)) return nullptr;
  return reinterpret_cast<T*>(file.data() + offset);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: end_relro <object>");
  std::vector<char> file;
  {
    std::ifstream in(argv[1], std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto* header = at<Elf64_Ehdr>(file, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64)
    return fail("not a 64-bit ELF object");
  auto* sections = at<Elf64_Shdr>(file, header->e_shoff, header->e_shnum);
  auto* segments = at<Elf64_Phdr>(file, header->e_phoff, header->e_phnum);
  if (!sections || !segments || header->e_shstrndx >= header->e_shnum) return fail("no section or segment table");
  const Elf64_Shdr& names = sections[header->e_shstrndx];
  const Elf64_Shdr *got = nullptr, *tail = nullptr;
  for (int i = 0; i < header->e_shnum; ++i) {
    const char* name = at<char>(file, names.sh_offset + sections[i].sh_name);
    if (!name) return fail("a section name outside the file");
    if (std::string_view(name) == ".got") got = &sections[i];
    if (std::string_view(name) == ".fixture_tail") tail = &sections[i];
  }
  Elf64_Phdr* relro = nullptr;
  for (int i = 0; i < header->e_phnum; ++i)
    if (segments[i].p_type == PT_GNU_RELRO) relro = &segments[i];
  if (!got || !tail || !relro) return fail("no .got, .fixture_tail or PT_GNU_RELRO: was it linked with tail.ld?");
  const std::uint64_t end = tail->sh_addr;
  if (end % kPage == 0 || got->sh_addr / kPage != end / kPage)
    return fail(".got and .fixture_tail are not on one page, with the tail inside it");
  if (end <= relro->p_vaddr || end > relro->p_vaddr + relro->p_memsz)
    return fail(".fixture_tail does not begin inside PT_GNU_RELRO");
  relro->p_memsz = relro->p_filesz = end - relro->p_vaddr;
  std::ofstream out(argv[1], std::ios::binary | std::ios::in | std::ios::out);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  return out ? 0 : fail("cannot write the object back");
}
