// How asset-pack names a folder's files: by their place in the folder, never from outside it,
// and never under a name that no request can reach. Folders are made on the real file system,
// with real symbolic links, and the tool itself runs as a child process.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "asset_names.h"
#include "command.h"
#include "os_test_support.h"

namespace deskview::asset_pack {
namespace {

namespace fs = std::filesystem;
using os::testing::TempFolder;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Outcome {
  int status = -1;
  std::string error_output;
};

// Runs the tool on folder and gives its exit status and standard error.
Outcome run_asset_pack(const fs::path& folder, const fs::path& out) {
  const std::string command = std::string("'") + WEMLO_ASSET_PACK + "' --dir '" + folder.string() +
                              "' --function t::assets --cpp '" + (out / "t.cpp").string() +
                              "' --header '" + (out / "t.h").string() + "' --blob '" +
                              (out / "t.bin").string() + "' --quality 1 2>&1";
  auto result = test_support::run_command(command);
  return {result.status, std::move(result.output)};
}

struct Case {
  const char* name;
  // Makes the case's entries in the front-end folder "web" below the scratch folder.
  std::function<void(const fs::path& web)> make;
  std::vector<std::string> keys;  // the keys when the folder is accepted
  std::string error;              // the whole error text when it is refused
};

TEST(AssetPackNames, FilesAreNamedByTheirPlaceInTheFolder) {
  const Case cases[] = {
      {"plain files and folders",
       [](const fs::path& web) {
         write(web / "index.html", "i");
         write(web / "sub/app.js", "a");
         write(web / "[id].html", "b");
       },
       {"/[id].html", "/index.html", "/sub/app.js"}},
      {"a link to a file inside is read under its own name",
       [](const fs::path& web) {
         write(web / "sub/real.js", "real");
         fs::create_symlink("sub/real.js", web / "alias.js");
       },
       {"/alias.js", "/sub/real.js"}},
      {"a link to a folder inside is walked under its own name",
       [](const fs::path& web) {
         write(web / "v1/app.js", "a");
         fs::create_directory_symlink("v1", web / "latest");
       },
       {"/latest/app.js", "/v1/app.js"}},
      {"a link to a file outside is refused",
       [](const fs::path& web) {
         write(web / "index.html", "i");
         write(web.parent_path() / "outside.txt", "secret");
         fs::create_symlink("../outside.txt", web / "out.txt");
       },
       {},
       "out.txt: symbolic link to ../outside.txt, which leads outside the folder, refused"},
      {"a link to a folder outside is refused",
       [](const fs::path& web) {
         write(web.parent_path() / "elsewhere/x.js", "x");
         fs::create_directory_symlink("../../elsewhere", web / "sub" / "more");
       },
       {},
       "sub/more: symbolic link to ../../elsewhere, which leads outside the folder, refused"},
      {"a link that leads nowhere is refused",
       [](const fs::path& web) { fs::create_symlink("missing.js", web / "gone.js"); },
       {},
       "gone.js: symbolic link to missing.js, which leads nowhere, refused"},
      {"a link to a folder that holds it is refused",
       [](const fs::path& web) { fs::create_directory_symlink("..", web / "sub" / "up"); },
       {},
       "sub/up: symbolic link to a folder that holds it, refused"},
      {"a name that is not UTF-8 is refused",
       [](const fs::path& web) { write(web / "sub" / "caf\xE9.js", "x"); },
       {},
       "sub/caf\\xE9.js: the name is not UTF-8 text, so no request can reach it"},
      {"a folder name that is not UTF-8 is refused with the file's name",
       [](const fs::path& web) { write(web / "\xC0\xAF" / "a.js", "x"); },
       {},
       "\\xC0\\xAF/a.js: the name is not UTF-8 text, so no request can reach it"},
      {"a name holding a backslash is refused",
       [](const fs::path& web) { write(web / "a\\b.js", "x"); },
       {},
       "a\\x5Cb.js: the name holds a backslash, so no request can reach it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder scratch;
    const fs::path web = scratch.path() / "web";
    fs::create_directories(web / "sub");
    c.make(web);

    const auto listing = list_front_end_files(web);
    if (c.error.empty()) {
      ASSERT_TRUE(listing.has_value()) << listing.error().message;
      std::vector<std::string> keys;
      for (const FolderFile& file : listing->files) {
        keys.push_back(file.key);
        // Whatever the name, the bytes come from inside the folder.
        EXPECT_TRUE(fs::canonical(file.source).string().starts_with(fs::canonical(web).string()))
            << file.source;
      }
      EXPECT_EQ(keys, c.keys);
    } else {
      ASSERT_FALSE(listing.has_value());
      EXPECT_EQ(listing.error().message, c.error);
    }

    // The tool builds the table, or stops the build with the same text.
    const Outcome outcome = run_asset_pack(web, scratch.path() / "out");
    if (c.error.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.error_output;
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.error_output, "asset-pack: " + c.error + "\n");
    }
  }
}

TEST(AssetPackNames, KeysOfNames) {
  const std::pair<std::vector<std::string>, const char*> accepted[] = {
      {{"a.js"}, "/a.js"},
      {{"sub", "Ёж [1] 100%.css"}, "/sub/Ёж [1] 100%.css"},
      {{"_headers"}, "/_headers"},
  };
  for (const auto& [names, key] : accepted) EXPECT_EQ(asset_key(names), key);
  const std::vector<std::string> refused[] = {
      {"ok", "a\\b"}, {"\xFF"}, {"\xED\xA0\x80"}, {"a/b"}, {".."}, {""}, {},
  };
  for (const auto& names : refused) EXPECT_FALSE(asset_key(names).has_value()) << display_name(names);
}

}  // namespace
}  // namespace deskview::asset_pack
