/*
 * Keeps every shown or reported text once, referred to by name from configuration, start-up,
 * status, picker and worker code. Russian texts address users; English ones name internal
 * failures.
 */
#pragma once
// Every text the installer shows or reports, once. Users read Russian; the few English texts are
// internal failures that should never reach a user of a sound build.
#include <string_view>

namespace wemlo::setup::texts {

// Identity.
inline constexpr std::string_view kProductName = "Wemlo";
// Becomes the configuration's version, as the description and package name below become its own
// fields.
inline constexpr std::string_view kInstallerVersion = "0.0.1";
inline constexpr std::string_view kPackageDescription = "Wemlo installation interface";
inline constexpr std::string_view kPackageName = "wemlo-setup";

// Start-up: message boxes before the window exists, and the fatal reports.
inline constexpr std::string_view kMessageBoxCaption = "Wemlo";
// Shown under kMessageBoxCaption when the local application data folder cannot be found; start-up
// then ends.
inline constexpr std::string_view kLocalAppDataUnknown =
    "Windows не удалось определить папку приложений текущего пользователя.";
// Shown when the instance lock in the data folder cannot be opened.
inline constexpr std::string_view kInstallerAlreadyOpen = "Установщик Wemlo уже открыт.";
// Followed by ": " and the thread error in a fatal report; its 8MiB matches
// kConfigThreadStackBytes, 8 * 1024 * 1024 bytes.
inline constexpr std::string_view kConfigThreadFailed = "unable to create thread with 8MiB stack";
// Prefixes the fatal report when the app cannot be built, with ": " and the error's display text
// after it.
inline constexpr std::string_view kStartupFailed = "Wemlo installer startup failed";

// Stages of the install status.
inline constexpr std::string_view kStageReady = "Готов к установке";
// try_begin_attempt sets this stage when it accepts an attempt, together with percent 0.
inline constexpr std::string_view kStagePreparing = "Подготавливаем установщик";
inline constexpr std::string_view kStageChecking = "Проверяем компоненты";
inline constexpr std::string_view kStageComponents = "Проверяем компоненты Windows";
inline constexpr std::string_view kStageCopying = "Копируем файлы";
inline constexpr std::string_view kStageRegistering = "Регистрируем приложение";
inline constexpr std::string_view kStageShortcuts = "Создаём ярлыки";
inline constexpr std::string_view kStageVerifying = "Проверяем установленный Wemlo";
// Set by finish_attempt_done together with percent 100 and phase done.
inline constexpr std::string_view kStageInstalled = "Установлено";
inline constexpr std::string_view kStageNotFinished = "Установка не завершена";

// Page commands.
inline constexpr std::string_view kSenderDenied = "Installer sender denied";
inline constexpr std::string_view kUnknownWindowAction = "Unknown installer window action";
inline constexpr std::string_view kWaitForInstallation = "Дождитесь завершения установки.";
inline constexpr std::string_view kAlreadyStartedOrDone = "Установка уже запущена или завершена.";
inline constexpr std::string_view kNotInstalledYet = "Wemlo ещё не установлен.";
inline constexpr std::string_view kAppFolderUnknown = "Папка приложения не определена.";
inline constexpr std::string_view kAppFilesChanged = "Файлы приложения изменились. Повторите установку.";

// Folder picker.
inline constexpr std::string_view kPickerTitle = "Выберите папку для Wemlo";
inline constexpr std::string_view kPickerOkLabel = "Выбрать папку";
// The picker's answer while the dialog is already open, an attempt runs or one has finished.
inline constexpr std::string_view kPickerBusy = "Дождитесь завершения текущего действия.";
// Rejects the picker command when the blocking task threw before producing an outcome.
inline constexpr std::string_view kPickerOpenFailed = "Не удалось открыть выбор папки.";
// Returned when the dialog thread ended without a result.
inline constexpr std::string_view kPickerFinishFailed = "Не удалось завершить выбор папки.";
// Placed before the system's error text when the dialog was made but could not be shown.
inline constexpr std::string_view kPickerShowFailedPrefix = "Не удалось открыть выбор папки: ";

// Installation worker.
inline constexpr std::string_view kInvalidManifest = "Invalid application manifest";
inline constexpr std::string_view kInvalidVersion = "Invalid application version";
inline constexpr std::string_view kInstallerDirectoryMissing = "Installer directory missing";
inline constexpr std::string_view kPrepareFilesFailedPrefix = "Не удалось подготовить файлы установщика: ";
inline constexpr std::string_view kEngineDigestMismatch =
    "Не удалось проверить файлы установщика. Скачайте его заново.";
inline constexpr std::string_view kEngineStartFailedPrefix = "Не удалось запустить установку: ";
inline constexpr std::string_view kAppRunningNotClosed =
    "Закройте Wemlo, включая значок в трее, и повторите установку. Приложение не было закрыто "
    "принудительно.";
inline constexpr std::string_view kAppRunning =
    "Закройте Wemlo, включая значок в трее, и повторите установку.";
inline constexpr std::string_view kAppCheckFailed =
    "Не удалось проверить, закрыто ли приложение. Закройте Wemlo и повторите.";
inline constexpr std::string_view kExitCodePrefix = "Установка не завершена (код ";
inline constexpr std::string_view kExitCodeSuffix =
    "). Проверьте доступ к папке и свободное место, затем повторите.";
inline constexpr std::string_view kNoConfirmation =
    "Не удалось получить подтверждение завершения. Запустите полный Wemlo-setup.exe и повторите "
    "установку.";

}  // namespace wemlo::setup::texts
