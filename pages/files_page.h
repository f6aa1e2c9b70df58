// The Files page: where the settings shown came from, and the configuration
// file they can be saved to or loaded from. The page only asks; the main
// window reads and writes the files and the image.
#pragma once

#include <QString>

#include <functional>

#include "toolkit/toolkit.h"

namespace pages {

extern const tk::DialogTemplate kFilesTemplate;

class CFilesPage : public tk::Page {
 public:
  static constexpr int kIdOrigin = 1301;      // where the settings shown came from
  static constexpr int kIdSaveToFile = 1302;
  static constexpr int kIdLoadFromFile = 1303;
  static constexpr int kIdResult = 1304;      // what the last file action did

  CFilesPage();

  // Called when the user presses the buttons.
  void SetHandlers(std::function<void()> save_to_file, std::function<void()> load_from_file);
  void ShowOrigin(const QString& text);
  void ShowResult(const QString& text);

 protected:
  void OnCreate() override;

 private:
  static const tk::Handler<CFilesPage> kHandlers[];
  void OnSaveToFile();
  void OnLoadFromFile();

  std::function<void()> save_to_file_;
  std::function<void()> load_from_file_;
  QString origin_;
  QString result_;
};

}  // namespace pages
