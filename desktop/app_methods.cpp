// The table of App's methods as the page calls them: each entry decodes the positional JSON
// arguments strictly (a wrong count or type is an error, never a default) and says where it runs.
#include "desktop/app.h"
#include "desktop/app_args.h"

namespace tavren::desktop {
namespace {

using arg::Arity;
using arg::FromBool;

// Wraps a method without arguments.
std::function<Result<Json>(const Json&)> NoArgs(std::function<Result<Json>()> fn) {
  // The count is checked before fn runs, so a call with a stray argument has no side effect. fn is
  // moved into the closure because the table keeps it for as long as App lives.
  return [fn = std::move(fn)](const Json& args) -> Result<Json> {
    if (auto err = Arity(args, 0)) return err;
    return fn();
  };
}

// Wraps a method that takes exactly one string. [] fails on the count, and [null] or [1] fails on
// the type with "invalid arguments: argument 1 must be a string"; nothing is converted.
std::function<Result<Json>(const Json&)> OneString(std::function<Result<Json>(const std::string&)> fn) {
  return [fn = std::move(fn)](const Json& args) -> Result<Json> {
    if (auto err = Arity(args, 1)) return err;
    auto s = arg::String(args, 0);
    if (!s.ok()) return s.error();
    return fn(*s);
  };
}

}  // namespace

// Assigning by name means a second registration replaces the first without notice, so names must
// be unique across both Register...Methods functions.
void App::Register(const std::string& name, Where where, std::function<Result<Json>(const Json&)> fn) {
  methods_[name] = Method{where, std::move(fn)};
}

std::vector<std::string> App::MethodNames() const {
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted rather than in the order of registration.
  for (const auto& [name, m] : methods_) names.push_back(name);
  return names;
}

void App::RegisterShellMethods() {
  const Where ui = Where::kUi;
  // Methods without a result return a null Json, which the page receives as {"ok": null}. The
  // lambdas spell out their return type because a plain Json() would otherwise be deduced as Json.
  Register("ShowMainWindow", ui, NoArgs([this]() -> Result<Json> {
             ShowMainWindow();
             return Json();
           }));
  // Only a real JSON boolean passes; 0, 1 and "true" are errors and leave the window as it is.
  Register("SetWindowVisible", ui, [this](const Json& args) -> Result<Json> {
    if (auto err = Arity(args, 1)) return err;
    auto v = arg::Bool(args, 0);
    if (!v.ok()) return v.error();
    SetWindowVisible(*v);
    return Json();
  });
  Register("ToggleWindow", ui, NoArgs([this]() -> Result<Json> {
             ToggleWindow();
             return Json();
           }));
  Register("FocusWindow", ui, NoArgs([this]() -> Result<Json> { return Json(FocusWindow()); }));
  Register("HideTrayWindow", ui, NoArgs([this]() -> Result<Json> {
             HideTrayWindow();
             return Json();
           }));
  Register("OpenPreferences", ui, OneString([this](const std::string& tab) -> Result<Json> {
             OpenPreferences(tab);
             return Json();
           }));
  Register("QuitApp", ui, NoArgs([this]() -> Result<Json> {
             QuitApp();
             return Json();
           }));
  // The page's links go through the same method as links from the system, so the scheme check
  // applies to both.
  Register("HandleAuthDeepLink", ui, OneString([this](const std::string& url) -> Result<Json> {
             HandleAuthDeepLink(url);
             return Json();
           }));
  Register("GetPendingAuthCallback", ui, NoArgs([this]() -> Result<Json> { return Json(GetPendingAuthCallback()); }));
  // A refused link travels as an error with its reason, not as {"ok": false}.
  Register("OpenExternal", ui,
           OneString([this](const std::string& link) -> Result<Json> { return FromBool(OpenExternal(link)); }));
  // Must stay on the UI thread, because Qt's clipboard may only be used there.
  Register("SetClipboardText", ui,
           OneString([this](const std::string& text) -> Result<Json> { return Json(SetClipboardText(text)); }));
  // The two auto-launch methods are the only ones in this function that use the worker pool, so
  // they count against maxPendingCalls and can be refused when it is full.
  Register("GetAutoLaunch", Where::kWorker, NoArgs([this]() -> Result<Json> { return Json(GetAutoLaunch()); }));
  Register("SetAutoLaunch", Where::kWorker, [this](const Json& args) -> Result<Json> {
    if (auto err = Arity(args, 1)) return err;
    auto v = arg::Bool(args, 0);
    if (!v.ok()) return v.error();
    return FromBool(SetAutoLaunch(*v));
  });
  Register("ExportLogs", ui, NoArgs([this]() -> Result<Json> { return Json(ExportLogs()); }));
}

}  // namespace tavren::desktop
