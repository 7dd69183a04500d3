#pragma once
// The installer support library's own texts, byte for byte as users and the engine see them.
#include <string_view>

namespace wemlo::setup::texts {

// Messages of the install-folder rules.
inline constexpr std::string_view install_dir_form =
    "Укажите короткий абсолютный путь к отдельной папке Wemlo.";
inline constexpr std::string_view install_dir_local_disk =
    "Выберите папку на локальном диске, например C:\\Apps\\Wemlo.";
inline constexpr std::string_view install_dir_own_folder = "Нужна отдельная папка для приложения.";
inline constexpr std::string_view install_dir_protected_folder =
    "Выберите отдельную папку Wemlo, не корень профиля или системную папку.";
inline constexpr std::string_view install_dir_base =
    "Выберите отдельную папку внутри выбранного расположения.";
inline constexpr std::string_view install_dir_links =
    "Для установки выберите папку без символьных ссылок.";
inline constexpr std::string_view install_dir_no_access = "Нет доступа к выбранной папке.";
// The not-empty message is these two around the folder as the system shows it.
inline constexpr std::string_view install_dir_not_empty_before = "В папке «";
inline constexpr std::string_view install_dir_not_empty_after =
    "» уже есть другие файлы. Выберите другую папку или нажмите «По умолчанию».";

// What the engine's registration must say for an installation to count as ours.
inline constexpr std::string_view registered_display_name = "Wemlo";
inline constexpr std::string_view main_binary_name = "wemlo-desktop.exe";

// The folder offered inside the local application data folder when nothing is installed.
inline constexpr std::string_view default_folder_name = "Wemlo";

}  // namespace wemlo::setup::texts
