/*
 * Checks the menu bar without a window or an App, by filling a plain QMenuBar with callbacks that
 * only note their names. One test runs with Qt's Chinese catalogues and compares titles, items,
 * shortcuts and the callback behind each listed item. The other runs with no catalogue found and
 * checks that labels fall back to readable text.
 */
#include "desktop/menu.h"

#include <QApplication>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/translations.h"

namespace tavren::desktop {
namespace {

// The bar as the user reads it: each menu's title and its items ("-" for a separator).
std::vector<std::pair<QString, QStringList>> Read(QMenuBar& bar) {
  std::vector<std::pair<QString, QStringList>> menus;
  for (QAction* m : bar.actions()) {
    QStringList items;
    for (QAction* a : m->menu()->actions()) items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    menus.emplace_back(m->text(), items);
  }
  return menus;
}

MenuActions Recording(std::vector<std::string>& calls) {
  // Each callback appends to the caller's vector by reference, so the vector must outlive the bar;
  // the tests declare it first for that reason.
  auto rec = [&calls](const char* name) { return [&calls, name] { calls.push_back(name); }; };
  MenuActions a;
  a.about = rec("about");
  a.preferences = rec("preferences");
  a.hide = rec("hide");
  a.showAll = rec("showAll");
  a.quit = rec("quit");
  a.showMainWindow = rec("showMainWindow");
  a.toggleConnect = rec("toggleConnect");
  a.closeWindow = rec("closeWindow");
  a.minimize = rec("minimize");
  a.zoom = rec("zoom");
  a.help = rec("help");
  // Web actions are noted by their enum number, and the expected strings are built the same way,
  // so no number is written out by hand.
  a.web = [&calls](QWebEnginePage::WebAction w) { calls.push_back("web " + std::to_string(int(w))); };
  return a;
}

TEST(ApplicationMenu, ChineseThroughQtsCataloguesAndOurOwnTexts) {
  QObject owner;
  // Stops the test when a catalogue is missing, since the comparisons below would then fail with
  // misleading differences.
  ASSERT_EQ(InstallQtTranslations(owner), 2) << "Qt's zh_CN catalogues (qt6-translations-l10n) are missing";
  std::vector<std::string> calls;
  QMenuBar bar;
  FillApplicationMenu(&bar, Recording(calls));

  const std::vector<std::pair<QString, QStringList>> want = {
      {"Tavren", {"关于 Tavren", "-", "偏好设置...", "-", "隐藏 Tavren", "全部显示", "-", "退出 Tavren"}},
      {"操作", {"显示主界面", "快速连接 / 断开", "-", "关闭窗口"}},
      {"编辑", {"撤消(&U)", "重做(&R)", "-", "剪切(&T)", "复制(&C)", "粘贴(&P)", "全选"}},
      {"显示", {"重新加载"}},
      {"窗口", {"最小化", "最大化"}},
      {"帮助", {"官方技术支持与文档"}},
  };
  EXPECT_EQ(Read(bar), want);
  // Apart from the product's name and the mnemonic letters, no Latin word is left.
  const QRegularExpression latin(QStringLiteral("[A-Za-z]{2,}"));
  // The pattern needs two Latin letters in a row, so the single U in "撤消(&U)" passes. `t` is a
  // copy because remove() edits the string in place.
  for (const auto& [title, items] : Read(bar))
    for (QString t : items + QStringList{title})
      EXPECT_FALSE(t.remove(QStringLiteral("Tavren")).contains(latin)) << t.toStdString();

  // Shortcuts and what the items do.
  struct Item {
    // `index` counts separators: in the edit menu Undo is 0, Redo 1, the separator 2, and Select
    // All comes out at 6. Empty `keys` mean no shortcut.
    int menu, index;
    const char* keys;
    std::string call;
  } items[] = {
      {0, 0, "", "about"},
      {0, 2, "Ctrl+,", "preferences"},
      {0, 4, "Ctrl+H", "hide"},
      {0, 5, "", "showAll"},
      {0, 7, "Ctrl+Q", "quit"},
      {1, 0, "Ctrl+O", "showMainWindow"},
      {1, 1, "Ctrl+Shift+C", "toggleConnect"},
      {1, 3, "Ctrl+W", "closeWindow"},
      {2, 0, "Ctrl+Z", "web " + std::to_string(int(QWebEnginePage::Undo))},
      {2, 6, "Ctrl+A", "web " + std::to_string(int(QWebEnginePage::SelectAll))},
      {3, 0, "F5", "web " + std::to_string(int(QWebEnginePage::Reload))},
      {4, 0, "Ctrl+M", "minimize"},
      {4, 1, "", "zoom"},
      {5, 0, "", "help"},
  };
  for (const auto& it : items) {
    QAction* a = bar.actions()[it.menu]->menu()->actions()[it.index];
    EXPECT_EQ(a->shortcut().toString().toStdString(), it.keys) << a->text().toStdString();
    // Cleared before each click, so the comparison of the whole list shows that exactly one
    // callback ran, and ran once.
    calls.clear();
    a->trigger();
    EXPECT_EQ(calls, std::vector<std::string>{it.call}) << a->text().toStdString();
  }
}

TEST(ApplicationMenu, WithoutQtsCataloguesTheStandardItemsStayReadable) {
  QObject owner;
  EXPECT_EQ(InstallQtTranslations(owner, QStringLiteral("/nonexistent")), 0);
  std::vector<std::string> calls;
  QMenuBar bar;
  FillApplicationMenu(&bar, Recording(calls));
  const auto menus = Read(bar);
  // Position 4 is the Hide item, after About, a separator, the preferences and another separator.
  // With no translation found, Qt returns the English source text.
  EXPECT_EQ(menus[0].second[4], "Hide Tavren");
  // This label is written in the code and not looked up, so it stays Chinese.
  EXPECT_EQ(menus[1].second[0], "显示主界面");
}

}  // namespace
}  // namespace tavren::desktop
