// The install-folder picker: the asynchronous command, its busy mark and its answers.
#include <gtest/gtest.h>

#include "picker.h"
#include "running_installer.h"
#include "texts.h"

namespace wemlo::setup {
namespace {

using testing::RunningInstaller;
using testing::Sandbox;
using nlohmann::json;

// A failed call with a string value gives that string. Anything else, including a success, gives
// the JSON dump in angle brackets, which can never equal an expected error text.
std::string error_of(const deskview::InvokeOutcome& outcome) {
  return !outcome.ok && outcome.value.is_string() ? outcome.value.get<std::string>() : "<" + outcome.value.dump() + ">";
}

// Each row is the chosen folder, then the answered one. The whole last component is compared
// without regard to case: "wemlo" and "WEMLO" are kept, while "Wemlo2" and "MyWemlo" get \Wemlo
// appended, and a drive root gains it directly.
TEST(ProductFolderRule, AppendsWemloUnlessTheFolderIsNamedSo) {
  const std::pair<const char*, const char*> rows[] = {
      {"D:\\Apps", "D:\\Apps\\Wemlo"},
      {"D:\\Apps\\wemlo", "D:\\Apps\\wemlo"},
      {"D:\\Apps\\WEMLO", "D:\\Apps\\WEMLO"},
      {"D:\\Apps\\Wemlo2", "D:\\Apps\\Wemlo2\\Wemlo"},
      {"D:\\Apps\\MyWemlo", "D:\\Apps\\MyWemlo\\Wemlo"},
      {"D:\\", "D:\\Wemlo"},
      {"C:\\Wemlo", "C:\\Wemlo"},
      {"C:\\Apps\\Wemlo\xff", "C:\\Apps\\Wemlo\xef\xbf\xbd\\Wemlo"},
  };
  // In the last row the byte after Wemlo is not valid UTF-8 and comes back in a replaced form, so
  // the name no longer matches and Wemlo is appended.
  for (const auto& [chosen, answered] : rows) EXPECT_EQ(apply_product_folder_rule(chosen), answered) << chosen;
}

// Each test gets a fresh Sandbox, whose root holds the folders and files it creates.
class PickerTest : public ::testing::Test {
 protected:
  Sandbox box;
};

// The walk goes up a Windows path to the first directory that exists: a missing tail, a trailing
// backslash or a file all lead back to Apps. An empty path, a relative path or a missing drive
// give nullopt.
TEST_F(PickerTest, NearestExistingFolder) {
  const auto apps = box.root() / "Apps";
  std::filesystem::create_directories(apps);
  Sandbox::write(apps / "notes.txt", "x");
  EXPECT_EQ(nearest_existing_folder(Sandbox::win(apps)), Sandbox::win(apps));
  EXPECT_EQ(nearest_existing_folder(Sandbox::win(apps / "missing" / "deeper")), Sandbox::win(apps));
  EXPECT_EQ(nearest_existing_folder(Sandbox::win(apps) + "\\missing\\"), Sandbox::win(apps));
  EXPECT_EQ(nearest_existing_folder(Sandbox::win(apps / "notes.txt")), Sandbox::win(apps));
  EXPECT_EQ(nearest_existing_folder(""), std::nullopt);
  EXPECT_EQ(nearest_existing_folder("Apps\\Wemlo"), std::nullopt);
  EXPECT_EQ(nearest_existing_folder("Q:\\nowhere"), std::nullopt);
}

// The scripted answer goes through the product-folder rule: Apps becomes Apps\Wemlo, the existing
// wemlo stays, and "/" maps to C:\Wemlo. Every dialog starts at Apps, the nearest existing folder
// of the passed path.
TEST_F(PickerTest, AnswersTheChosenFolderAndOpensNearThePath) {
  RunningInstaller app;
  const auto apps = box.root() / "Apps";
  std::filesystem::create_directories(apps / "wemlo");
  const std::pair<std::filesystem::path, std::string> rows[] = {
      {apps, Sandbox::win(apps / "Wemlo")},
      {apps / "wemlo", Sandbox::win(apps / "wemlo")},
      {"/", "C:\\Wemlo"},
  };
  for (const auto& [chosen, answered] : rows) {
    app.driver().script_folder_pick(deskview::FolderPick{chosen});
    const auto answer = app.call("choose_install_directory", {{"path", Sandbox::win(apps / "missing" / "x")}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, answered);
  }
  const auto starts = app.driver().folder_pick_starts();
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& start : starts) EXPECT_EQ(start, apps);
  for (const auto& pick : app.driver().folder_picks()) {
    EXPECT_EQ(pick.title, "Выберите папку для Wemlo");
    EXPECT_EQ(pick.ok_label, "Выбрать папку");
  }
  EXPECT_FALSE(app.status()->snapshot().busy);
}

// With nothing scripted, the command succeeds with null and the dialog is started from an empty
// path.
TEST_F(PickerTest, CancelAnswersNullAndClearsBusy) {
  RunningInstaller app;
  const auto answer = app.call("choose_install_directory", {{"path", ""}});
  EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.value;
  EXPECT_EQ(app.driver().folder_pick_starts(), std::vector<std::filesystem::path>{std::filesystem::path()});
  EXPECT_FALSE(app.status()->snapshot().busy);
}

// Closing the gate holds the dialog inside pick_folder so the busy mark can be seen. Waiting for
// one open dialog makes sure the first call has got that far before anything is checked.
TEST_F(PickerTest, BusyWhileTheDialogIsOpen) {
  RunningInstaller app;
  app.gate().close();
  auto first = app.call_later("choose_install_directory", {{"path", ""}});
  ASSERT_TRUE(app.gate().wait_for_open_dialogs(1));
  EXPECT_TRUE(app.status()->snapshot().busy);

  // The window's loop and the other commands go on meanwhile.
  EXPECT_EQ(error_of(app.call("choose_install_directory", {{"path", ""}})), texts::kPickerBusy);
  const auto target = Sandbox::win(box.root() / "Apps" / "Wemlo");
  // start_install is refused while install_status still reports idle, so the open picker alone
  // blocks it.
  EXPECT_EQ(error_of(app.call("start_install", {{"path", target}, {"shortcut", true}})),
            texts::kAlreadyStartedOrDone);
  EXPECT_EQ(app.call("install_status").value.at("phase"), "idle");
  // The held dialog has not reached the headless driver yet, because GatedBackend forwards only
  // after the gate opens, so no start is recorded.
  EXPECT_EQ(app.driver().folder_pick_starts().size(), 0u);

  // The answer is scripted before opening the gate because the forwarded pick reads it as soon as
  // the wait ends.
  app.driver().script_folder_pick(deskview::FolderPick{box.root()});
  app.gate().open();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto answer = first.get();
  EXPECT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, Sandbox::win(box.root() / "Wemlo"));
  EXPECT_FALSE(app.status()->snapshot().busy);
  EXPECT_EQ(app.driver().folder_pick_starts().size(), 1u);
}

// The progress and done phases refuse the picker without setting busy or opening a dialog; the
// error phase lets the user pick again.
TEST_F(PickerTest, RefusedDuringAndAfterAnInstallationButNotAfterAFailure) {
  RunningInstaller app;
  for (Phase phase : {Phase::progress, Phase::done}) {
    app.status()->with([&](InstallStatus& s) { s.phase = phase; });
    EXPECT_EQ(error_of(app.call("choose_install_directory", {{"path", ""}})), texts::kPickerBusy);
    EXPECT_FALSE(app.status()->snapshot().busy);
  }
  EXPECT_TRUE(app.driver().folder_pick_starts().empty());
  app.status()->with([](InstallStatus& s) { s.phase = Phase::error; });
  EXPECT_TRUE(app.call("choose_install_directory", {{"path", ""}}).ok);
  EXPECT_EQ(app.driver().folder_pick_starts().size(), 1u);
}

TEST_F(PickerTest, FailureTexts) {
  RunningInstaller app;
  app.driver().fail("pick_folder", "the dialog could not be shown");
  EXPECT_EQ(error_of(app.call("choose_install_directory", {{"path", ""}})),
            std::string(texts::kPickerShowFailedPrefix) + "the dialog could not be shown");
  EXPECT_FALSE(app.status()->snapshot().busy);

  // Only a dialog that could not be shown is worded as such; the dialog's set-up and the chosen
  // folder's path fail with the system's text as it stands.
  using Step = deskview::FolderPickFailure::Step;
  const std::pair<Step, std::string> rows[] = {
      {Step::prepare, "Class not registered"},
      {Step::show, std::string(texts::kPickerShowFailedPrefix) + "Access is denied."},
      {Step::result, "The parameter is incorrect."},
  };
  for (const auto& [step, answered] : rows) {
    const std::string system_text = step == Step::show ? "Access is denied." : answered;
    app.driver().script_folder_pick(std::unexpected(deskview::FolderPickFailure{step, deskview::Error{system_text}}));
    EXPECT_EQ(error_of(app.call("choose_install_directory", {{"path", ""}})), answered);
    EXPECT_FALSE(app.status()->snapshot().busy);
  }

  // A missing native window handle fails before any dialog, with the bare text.
  app.driver().fail("native_handle", "no native window");
  EXPECT_EQ(error_of(app.call("choose_install_directory", {{"path", ""}})), "no native window");

  {
    // GatedBackend reads throw_on_show under the gate's mutex, so it is set under the same lock.
    // The exception is answered with kPickerFinishFailed, and busy is still cleared.
    std::lock_guard lock(app.gate().mutex);
    app.gate().throw_on_show = true;
  }
  EXPECT_EQ(error_of(app.call("choose_install_directory", {{"path", ""}})), texts::kPickerFinishFailed);
  EXPECT_FALSE(app.status()->snapshot().busy);
}

}  // namespace
}  // namespace wemlo::setup
