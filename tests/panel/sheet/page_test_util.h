// What the settings pages' QTests share: a program directory with a fixture
// TOLVA.INI, a service backend that is never there (or the test's own), a
// prompter that answers from a queue (a fixed answer when it is empty) and
// keeps what it was asked, statistics area names of the test's own (never the
// fixed ones) and a sheet context over all of them.
#pragma once
#include <QLabel>
#include <QTest>
#include <QWidget>
#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "panel/panel_env.h"
#include "panel/prompter.h"
#include "panel/service_control.h"
#include "panel/settings_file.h"
#include "panel/sheet/sheet_context.h"
#include "platform/ini_file.h"

namespace pagetest {

class NoService : public panel::ServiceControl {
 public:
  bool CanManage() override { return true; }
  bool Exists() override { return false; }
  int CreateOrReconfigure(const panel::ServiceConfig&) override { return 0; }
  bool Start() override { return false; }
  bool SendStop() override { return false; }
  bool Delete() override { return false; }
  panel::ServiceState State() override { return panel::ServiceState::kStopped; }
};

class ScriptedPrompter : public panel::Prompter {
 public:
  std::vector<panel::Message> asked;
  std::deque<panel::MessageAnswer> answers;
  panel::MessageAnswer otherwise = panel::MessageAnswer::kOk;  // when answers is empty
  panel::MessageAnswer Ask(const panel::Message& m) override {
    asked.push_back(m);
    if (answers.empty()) return otherwise;
    panel::MessageAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
};

// One program directory with TOLVA.INI holding text (no file without one);
// removed at the end. The service backend is NoService unless the test passes
// its own, which must outlive the fixture.
class Fixture {
 public:
  Fixture(const std::optional<std::string>& ini_text, const std::string& area_tag,
          panel::ServiceControl* service = nullptr) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pagetest.XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl + "/";
    ini_ = dir_ + "TOLVA.INI";
    if (ini_text) std::ofstream(ini_, std::ios::binary) << *ini_text;
    env_ = std::make_unique<panel::PanelEnv>(dir_, service != nullptr ? *service : service_);
    env_->gateway_stats = "kavrix_pagetest_" + area_tag + "_gw_" + std::to_string(getpid());
    env_->radius_stats = "kavrix_pagetest_" + area_tag + "_rad_" + std::to_string(getpid());
    settings_ = std::make_unique<panel::SettingsFile>(ini_);
    context.env = env_.get();
    context.settings = settings_.get();
    context.prompter = &prompter;
    context.manual_path = dir_ + "VEKWAP.PDF";
    // Never the machine's own tuning file.
    context.tcp_dropin_path = dir_ + "60-kavrix-tcpip.conf";
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }  // ends in '/'
  const std::string& ini_path() const { return ini_; }
  panel::PanelEnv& env() { return *env_; }
  panel::SettingsFile& settings() { return *settings_; }

  std::string IniText() const {
    std::ifstream in(ini_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The keys of section TOLVA as the file holds them now.
  std::vector<std::pair<std::string, std::string>> Keys() const {
    plat::IniFile ini;
    ini.Load(ini_);
    return ini.Keys("TOLVA");
  }

  ScriptedPrompter prompter;
  kavrixcp::SheetContext context;

 private:
  std::string dir_;
  std::string ini_;
  NoService service_;
  std::unique_ptr<panel::PanelEnv> env_;
  std::unique_ptr<panel::SettingsFile> settings_;
};

// The label whose buddy is control, or null.
inline QLabel* BuddyOf(QWidget* page, QWidget* control) {
  for (QLabel* label : page->findChildren<QLabel*>())
    if (label->buddy() == control) return label;
  return nullptr;
}

// Checks that each control has a label, its buddy, with the text given (a
// failure names that text); the caller returns on QTest::currentTestFailed().
inline void CheckBuddyLabels(QWidget* page, std::initializer_list<std::pair<QWidget*, const char*>> labels) {
  for (auto& [control, text] : labels) {
    QLabel* label = BuddyOf(page, control);
    QVERIFY2(label != nullptr, text);
    QCOMPARE(label->text(), QString::fromLatin1(text));
  }
}

// The keys of section TOLVA as a map, for comparing whole files.
using Keys = std::map<std::string, std::string>;

inline Keys KeyMap(const Fixture& f) {
  Keys keys;
  for (auto& [k, v] : f.Keys()) keys[k] = v;
  return keys;
}

// keys without the keys named in erase and with those of set.
inline Keys With(Keys keys, const Keys& set, std::initializer_list<const char*> erase) {
  for (const char* key : erase) keys.erase(key);
  for (auto& [k, v] : set) keys[k] = v;
  return keys;
}

}  // namespace pagetest
