// The Files page: its template and its two buttons.
#include "pages/files_page.h"

#include <utility>

namespace pages {
namespace {

using Page = CFilesPage;
using tk::Kind;

constexpr unsigned kButtonStyle = tk::kTabStop;

constexpr tk::ControlTemplate kFilesControls[] = {
    // id                   kind               text                                          x   y    cx   cy  style
    {tk::kNoId,             Kind::kGroupBox,   "Settings shown",                             15, 8,   190, 44},
    {Page::kIdOrigin,       Kind::kStatic,     "",                                           25, 22,  172, 24, tk::kWrap},
    {tk::kNoId,             Kind::kGroupBox,   "Configuration file",                         15, 60,  190, 122},
    {Page::kIdSaveToFile,   Kind::kPushButton, "Save to File...",                            25, 76,  80,  14, kButtonStyle},
    {tk::kNoId,             Kind::kStatic,     "Writes the settings shown to a file, to keep "
                                               "them or to restore them later.",             25, 94,  172, 24, tk::kWrap},
    {Page::kIdLoadFromFile, Kind::kPushButton, "Load from File...",                          25, 124, 80,  14, kButtonStyle},
    {tk::kNoId,             Kind::kStatic,     "Shows a file's settings on every page; Save "
                                               "then writes them to the switch.",            25, 142, 172, 24, tk::kWrap},
    {Page::kIdResult,       Kind::kStatic,     "",                                           15, 190, 190, 56, tk::kWrap},
};

}  // namespace

const tk::Handler<CFilesPage> CFilesPage::kHandlers[] = {
    {kIdSaveToFile, tk::Notify::kClicked, &CFilesPage::OnSaveToFile},
    {kIdLoadFromFile, tk::Notify::kClicked, &CFilesPage::OnLoadFromFile},
};

// As high as the other pages, so the sheet keeps its size.
const tk::DialogTemplate kFilesTemplate = {"Files", 219, 252, tk::kCaption, kFilesControls};

CFilesPage::CFilesPage() : tk::Page(kFilesTemplate) {}

void CFilesPage::SetHandlers(std::function<void()> save_to_file, std::function<void()> load_from_file) {
  save_to_file_ = std::move(save_to_file);
  load_from_file_ = std::move(load_from_file);
}

void CFilesPage::OnCreate() {
  tk::BindHandlers<CFilesPage>(this, this, kHandlers);
  tk::SetControlText(this, kIdOrigin, origin_);
  tk::SetControlText(this, kIdResult, result_);
}

void CFilesPage::ShowOrigin(const QString& text) {
  origin_ = text;
  if (IsCreated()) tk::SetControlText(this, kIdOrigin, text);
}

void CFilesPage::ShowResult(const QString& text) {
  result_ = text;
  if (IsCreated()) tk::SetControlText(this, kIdResult, text);
}

void CFilesPage::OnSaveToFile() {
  if (save_to_file_) save_to_file_();
}

void CFilesPage::OnLoadFromFile() {
  if (load_from_file_) load_from_file_();
}

}  // namespace pages
