// The shipped executables as the Windows loader and the shell see them, read from their PE
// headers: GUI programs with the main-thread stack they are written for, and no symbols.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The header fields the test checks, filled in by read_pe; debug_directory_size stays 0 when the
// file declares too few data directories to have a debug entry.
struct PeFacts {
  WORD subsystem = 0;
  ULONGLONG stack_reserve = 0;
  DWORD symbol_table = 0;
  DWORD symbols = 0;
  DWORD debug_directory_size = 0;
  std::vector<std::string> section_names;
};

template <class T>
bool read_at(const std::vector<char>& bytes, std::size_t offset, T& out) {
  // Written as a subtraction so that offset plus sizeof(T) cannot overflow: with a 100-byte file,
  // offset 96 and an 8-byte T, 100 - 96 = 4 < 8 and the read is refused.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

::testing::AssertionResult read_pe(const char* file, PeFacts& facts) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "cannot read " << file;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  IMAGE_DOS_HEADER dos{};
  if (!read_at(bytes, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE)
    return ::testing::AssertionFailure() << file << " does not begin with MZ";
  IMAGE_NT_HEADERS64 nt{};
  // e_lfanew is a signed field, so a negative value cast to size_t becomes huge and read_at
  // refuses it.
  if (!read_at(bytes, static_cast<std::size_t>(dos.e_lfanew), nt) || nt.Signature != IMAGE_NT_SIGNATURE)
    return ::testing::AssertionFailure() << file << " has no PE header";
  // The 64-bit layout is read before Magic is checked, so any file that is not PE32+ is rejected
  // here.
  if (nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return ::testing::AssertionFailure() << file << " is not a 64-bit executable";
  facts.subsystem = nt.OptionalHeader.Subsystem;
  facts.stack_reserve = nt.OptionalHeader.SizeOfStackReserve;
  facts.symbol_table = nt.FileHeader.PointerToSymbolTable;
  facts.symbols = nt.FileHeader.NumberOfSymbols;
  if (nt.OptionalHeader.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_DEBUG)
    facts.debug_directory_size = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG].Size;
  // The section table starts right after the optional header, measured by the size the file header
  // declares rather than by sizeof, so it is found however many directories are declared.
  std::size_t at = static_cast<std::size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                   nt.FileHeader.SizeOfOptionalHeader;
  for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i, at += sizeof(IMAGE_SECTION_HEADER)) {
    IMAGE_SECTION_HEADER section{};
    if (!read_at(bytes, at, section)) return ::testing::AssertionFailure() << file << " has a cut section table";
    const char* name = reinterpret_cast<const char*>(section.Name);
    // A section name fills 8 bytes with no terminating NUL when it is full length, so strnlen caps
    // it at IMAGE_SIZEOF_SHORT_NAME.
    facts.section_names.emplace_back(name, strnlen(name, IMAGE_SIZEOF_SHORT_NAME));
  }
  return ::testing::AssertionSuccess();
}

TEST(ShippedExecutables, GuiProgramsWithTheirStackAndNoSymbols) {
  for (const char* file : {WEMLO_DESKTOP_EXE, WEMLO_SETUP_EXE, WEMLO_DIST_ENGINE}) {
    SCOPED_TRACE(file);
    PeFacts pe;
    ASSERT_TRUE(read_pe(file, pe));
    EXPECT_EQ(pe.subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI) << "started from the shell it opens a console";
    // The expected value is 1 MiB, or 1048576 bytes.
    EXPECT_EQ(pe.stack_reserve, 1024u * 1024u) << "main-thread stack reserve";
    EXPECT_EQ(pe.symbol_table, 0u) << "a COFF symbol table is shipped";
    EXPECT_EQ(pe.symbols, 0u);
    EXPECT_EQ(pe.debug_directory_size, 0u) << "a debug directory is shipped";
    for (const std::string& name : pe.section_names) {
      // Long names ("/4": an offset into the symbols' string table) are the linker's debug sections.
      EXPECT_FALSE(name.starts_with(".debug") || name.starts_with("/")) << "debug section " << name;
    }
  }
}

}  // namespace
