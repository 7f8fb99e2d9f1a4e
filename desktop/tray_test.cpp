/*
 * Drives TrayManager through its public calls and checks what reaches a recording view and a
 * recording actions object. The fixture hands it an executor that runs tasks inline and a fake
 * clock, so effects can be checked as soon as a call returns and animation ticks need an explicit
 * Advance(). The cases cover status texts and icons, the animation timer, the menu handlers and a
 * manager without a view.
 */
#include "desktop/tray.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace tavren::desktop {
namespace {
using namespace std::chrono_literals;

// The setters lock but the tests read the fields without the mutex, so no other thread may be
// calling a setter at that time.
struct FakeView : TrayView {
  std::mutex mu;
  TrayImage icon = TrayImage::kDisconnected;
  std::vector<TrayImage> icons;
  std::string tooltip, status, address, toggle;
  bool addressVisible = false;
  int refreshes = 0;
  void SetIcon(TrayImage i) override {
    std::lock_guard l(mu);
    icon = i;
    icons.push_back(i);
  }
  void SetTooltip(const std::string& t) override {
    std::lock_guard l(mu);
    tooltip = t;
  }
  void SetStatusText(const std::string& t) override {
    std::lock_guard l(mu);
    status = t;
  }
  void SetAddressItem(const std::string& t, bool v) override {
    std::lock_guard l(mu);
    address = t;
    addressVisible = v;
  }
  void SetToggleText(const std::string& t) override {
    std::lock_guard l(mu);
    toggle = t;
  }
  void RefreshMenu() override {
    std::lock_guard l(mu);
    ++refreshes;
  }
};

struct FakeActions : TrayActions {
  std::vector<std::string> calls;
  void ShowMainWindow() override { calls.push_back("show"); }
  void ToggleWindow() override { calls.push_back("toggle"); }
  void OpenPreferences(const std::string& tab) override { calls.push_back("prefs:" + tab); }
  void StopTunnelFromTray() override { calls.push_back("stop"); }
  void TriggerQuickConnect() override { calls.push_back("quick-connect"); }
  bool SetClipboardText(const std::string& t) override {
    calls.push_back("copy:" + t);
    return true;
  }
  void QuitApp() override { calls.push_back("quit"); }
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override { tray.Init(view); }
  async::FakeClock clock;
  FakeActions actions;
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  // Declared last, so it is built after the clock and actions it is given and destroyed before
  // them.
  TrayManager tray{actions, [](std::function<void()> f) { f(); }, clock};
};

TEST_F(TrayTest, InitShowsDisconnected) {
  EXPECT_EQ(view->icon, TrayImage::kDisconnected);
  EXPECT_EQ(view->tooltip, "Tavren ZTNA Client - Disconnected");
  EXPECT_EQ(view->status, "状态: 未连接");
  EXPECT_FALSE(view->addressVisible);
  EXPECT_EQ(view->toggle, "快速连接");
  EXPECT_EQ(tray.currentStatus(), "Disconnected");
}

TEST_F(TrayTest, StatusTable) {
  struct Case {
    const char* status;
    const char* ip;
    TrayImage icon;
    const char* tooltip;
    const char* statusItem;
    const char* address;  // null: hidden
    const char* toggle;
    bool animates;
  } cases[] = {
      // clang-format off
      {"Connected", "100.96.0.2", TrayImage::kConnected, "Tavren ZTNA Client - 安全防护中 (100.96.0.2)",
       "状态: 安全防护中", "虚拟 IP: 100.96.0.2 (点击复制)", "断开连接", false},
      {"Connected", "", TrayImage::kConnected, "Tavren ZTNA Client - Connected (安全防护中)", "状态: 安全防护中",
       nullptr, "断开连接", false},
      {"Registering", "100.96.0.2", TrayImage::kDisconnected, "Tavren ZTNA Client - Registering...",
       "状态: Registering...", nullptr, "断开连接", true},
      {"Connecting", "", TrayImage::kDisconnected, "Tavren ZTNA Client - Connecting...", "状态: Connecting...",
       nullptr, "断开连接", true},
      {"Error", "100.96.0.2", TrayImage::kDisconnected, "Tavren ZTNA Client - 连接异常", "状态: 连接异常", nullptr,
       "重新连接", false},
      {"Disconnected", "", TrayImage::kDisconnected, "Tavren ZTNA Client - Disconnected", "状态: 未连接", nullptr,
       "快速连接", false},
      {"whatever", "1.2.3.4", TrayImage::kDisconnected, "Tavren ZTNA Client - Disconnected", "状态: 未连接", nullptr,
       "快速连接", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.ip);
    tray.UpdateStatus("Disconnected");  // the "unchanged" icon of the animated states starts here
    const int refreshes = view->refreshes;
    tray.UpdateStatusWithIP(c.status, c.ip);
    EXPECT_EQ(view->icon, c.icon);
    EXPECT_EQ(view->tooltip, c.tooltip);
    EXPECT_EQ(view->status, c.statusItem);
    EXPECT_EQ(view->addressVisible, c.address != nullptr);
    if (c.address) {
      EXPECT_EQ(view->address, c.address);
    }
    EXPECT_EQ(view->toggle, c.toggle);
    EXPECT_EQ(tray.animating(), c.animates);
    EXPECT_EQ(view->refreshes, refreshes + 1);
    EXPECT_EQ(tray.currentStatus(), c.status);
    EXPECT_EQ(tray.currentIP(), c.ip);
  }
}

TEST_F(TrayTest, AnimationCyclesEvery300msAndStopsOnConnected) {
  tray.UpdateStatusWithIP("Registering", "");
  view->icons.clear();
  clock.Advance(299ms);
  EXPECT_TRUE(view->icons.empty());  // the first frame shows one period after the start
  clock.Advance(1ms);
  // With 299 + 1 ms behind it, each further step has one tick due: at 300, 600, 900 and 1200 ms
  // the frames are faint, half, connected and faint again.
  clock.Advance(300ms);
  clock.Advance(300ms);
  clock.Advance(300ms);
  EXPECT_EQ(view->icons, (std::vector<TrayImage>{TrayImage::kFrameFaint, TrayImage::kFrameHalf, TrayImage::kConnected,
                                                 TrayImage::kFrameFaint}));
  // Registering again restarts at the first frame.
  tray.UpdateStatusWithIP("Registering", "");
  // The last tick showed faint, so a cycle that carried on would show half next; faint proves the
  // restart.
  view->icons.clear();
  clock.Advance(300ms);
  EXPECT_EQ(view->icons, std::vector<TrayImage>{TrayImage::kFrameFaint});

  tray.UpdateStatusWithIP("Connected", "100.96.0.2");
  EXPECT_FALSE(tray.animating());
  EXPECT_EQ(view->icon, TrayImage::kConnected);
  view->icons.clear();
  // Ten periods pass without an icon, and the zero timer count shows that the timer is gone and
  // not just idle.
  clock.Advance(3s);
  EXPECT_TRUE(view->icons.empty());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(TrayTest, StopAnimationAndDetachEndTheTicks) {
  tray.UpdateStatus("Connecting");
  tray.stopAnimation();
  view->icons.clear();
  clock.Advance(1s);
  EXPECT_TRUE(view->icons.empty());
  // Starts a new animation for Detach() to end. The icon list is not cleared again, so the check
  // below also requires that entering Connecting draws no icon itself.
  tray.UpdateStatus("Connecting");
  tray.Detach();
  clock.Advance(1s);
  EXPECT_TRUE(view->icons.empty());
  tray.UpdateStatus("Connected");  // without a view: recorded, nothing drawn
  EXPECT_EQ(tray.currentStatus(), "Connected");
}

TEST_F(TrayTest, ToggleAndClicks) {
  struct Case {
    const char* status;
    const char* action;
  } cases[] = {{"Connected", "stop"},
               {"Connecting", "stop"},
               {"Registering", "stop"},
               {"Error", "quick-connect"},
               {"Disconnected", "quick-connect"}};
  for (const auto& c : cases) {
    actions.calls.clear();
    tray.UpdateStatus(c.status);
    tray.OnToggleConnect();
    // The whole list is compared, so a toggle must cause exactly one action: stop while connected
    // or in progress, quick-connect otherwise.
    EXPECT_EQ(actions.calls, std::vector<std::string>{c.action}) << c.status;
  }
  actions.calls.clear();
  tray.UpdateStatusWithIP("Disconnected", "");
  tray.OnCopyAddress();  // no address: nothing copied
  tray.UpdateStatusWithIP("Connected", "100.96.0.2");
  tray.OnCopyAddress();
  tray.OnLeftClick();
  tray.OnShowPreferences();
  tray.OnQuit();
  // Five handlers ran but four entries remain, because the copy without an address left none.
  // OnShowPreferences() shows up as "show", with no "prefs:" entry.
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"copy:100.96.0.2", "toggle", "show", "quit"}));
}

// Unlike after Detach(), there never was a view here. Registering animates when a view is present,
// so its path has to cope with a null one.
TEST(TrayNoView, NothingHappensWithoutAView) {
  async::FakeClock clock;
  FakeActions actions;
  TrayManager tray(
      actions, [](std::function<void()> f) { f(); }, clock);
  tray.Init(nullptr);
  tray.UpdateStatus("Registering");
  EXPECT_EQ(tray.currentStatus(), "Registering");
}

}  // namespace
}  // namespace tavren::desktop
