#include "update_files.h"

#include "deskview/os/paths.h"
#include "texts.h"

#include <algorithm>
#include <utility>

#include "deskview/os/files.h"

namespace wemlo::desktop {
namespace {

using deskview::os::EntryKind;
using deskview::os::ExclusiveFile;

// The layer takes Windows path text; the updater keeps the folder as a path.
deskview::Result<std::string> text_of(const std::filesystem::path& path) {
  if (path.empty()) return deskview::make_error(std::string(texts::update_file_unavailable));
  return deskview::os::windows_path_of(path);
}

}  // namespace

deskview::Result<ByteBuffer> read_limited_file(
    const std::filesystem::path& path, std::uint64_t limit) {
  auto fail = [](std::string_view t) { return deskview::make_error(std::string(t)); };
  const auto text = text_of(path);
  if (!text) return fail(texts::update_file_unavailable);
  const auto entry = deskview::os::entry_info(*text);
  if (!entry || !*entry) return fail(texts::update_file_unavailable);
  // Only a regular file is an update file: not a link, not a folder, and (where the system has
  // them) no pipe, socket or device, whose open could block for ever.
  if ((*entry)->kind != EntryKind::file || (*entry)->size > limit) return fail(texts::invalid_update_file);
  // Not followed: a link swapped in after the check above is not followed either.
  auto file = deskview::os::InputFile::open(*text, ExclusiveFile::Links::not_followed);
  if (!file) return fail(texts::update_file_unavailable);

  ByteBuffer bytes;
  const std::uint64_t cap = limit + 1;  // one byte past the limit tells a grown file
  // Room for what the metadata announced and the one byte that tells growth; more only if the
  // file really grew.
  if (!bytes.reserve(std::size_t(std::min<std::uint64_t>((*entry)->size + 1, cap))))
    return fail(texts::update_file_unreadable);
  while (bytes.size() < cap) {
    if (bytes.spare().empty()) {
      const auto grown = std::min<std::uint64_t>(cap, std::max<std::uint64_t>(bytes.size() * 2, 4096));
      if (!bytes.reserve(std::size_t(grown))) return fail(texts::update_file_unreadable);
    }
    auto room = bytes.spare();
    const std::size_t want = std::size_t(std::min<std::uint64_t>(room.size(), cap - bytes.size()));
    const auto got = file->read(room.first(want));
    if (!got) return fail(texts::update_file_unreadable);
    if (*got == 0) break;
    bytes.commit(*got);
  }
  if (bytes.size() > limit) return fail(texts::update_file_too_large);
  return bytes;
}

deskview::Result<void> write_whole_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) {
  const auto text = text_of(path);
  if (!text) return std::unexpected(text.error());
  return deskview::os::write_file_durably(*text, bytes);
}

bool update_file_writable(const std::filesystem::path& path) {
  const auto text = text_of(path);
  if (!text) return false;
  const auto entry = deskview::os::entry_info(*text);
  return entry && (!*entry || (*entry)->kind == EntryKind::file);
}

bool remove_update_file(const std::filesystem::path& path) {
  const auto text = text_of(path);
  return text && deskview::os::remove_file(*text).has_value();
}

deskview::Result<void> rename_update_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  const auto source = text_of(from);
  if (!source) return std::unexpected(source.error());
  const auto target = text_of(to);
  if (!target) return std::unexpected(target.error());
  return deskview::os::rename_durably(*source, *target);
}

deskview::Result<UpdateLock> open_update_lock(const std::filesystem::path& folder) {
  using deskview::os::ExclusiveFile;
  auto path = deskview::os::windows_path_of(folder / update_files::lock);
  if (!path) return std::unexpected(path.error());
  // Append-only, created if missing, never truncated; a link at the name is not followed. "No
  // sharing": a second opener, in this process or another, fails at once.
  auto file = ExclusiveFile::open(*path, ExclusiveFile::Disposition::open_always, ExclusiveFile::Access::append,
                                  ExclusiveFile::Links::not_followed);
  if (!file) return deskview::make_error(file.error().text);
  return UpdateLock(std::move(*file));
}

}  // namespace wemlo::desktop
