// The packaged local page in real WebKit: the setup wizard, the sign-in card, the restore of a
// stored sign-in, the hand-over to the web app, and the credential store behind them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "local_page/local_page_harness.hpp"
#include "recordings/recordings.hpp"

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;

std::string encode_uri_component(const std::string& text) {
  static const std::string keep = "-_.!~*'()";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> texts(PageDriver& page, const std::string& selector) {
  Json v = page.js("return [...document.querySelectorAll(" + Json(selector).dump() +
                   ")].map(e => e.textContent.trim());");
  return v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{};
}

std::vector<std::string> nav(PageDriver& page) { return texts(page, "#wz-nav button"); }

std::string text_of(PageDriver& page, const std::string& selector) {
  Json v = page.js("const e = document.querySelector(" + Json(selector).dump() + "); return e ? e.textContent : null;");
  return v.is_string() ? v.get<std::string>() : "<none>";
}

void type(PageDriver& page, const std::string& selector, const std::string& value) {
  page.js("const e = document.querySelector(" + Json(selector).dump() + "); e.value = " + Json(value).dump() +
          "; e.dispatchEvent(new Event('input', {bubbles: true}));");
}

// The first start shows the wizard; marking setup as done and reloading stands for a later start.
void start_with_setup_done(PageDriver& page) {
  ASSERT_TRUE(page.wait_for("document.getElementById('wz-overlay')"));
  page.js("localStorage.setItem('setup_complete', '1'); window.__earlier = true; location.reload();");
  ASSERT_TRUE(page.wait_for("!window.__earlier && document.readyState === 'complete'"));
}

std::vector<Json> requests_to(const LocalPageHarness& h, const std::string& prefix) {
  std::vector<Json> out;
  for (const Json& r : h.requests())
    if (r.value("path", "").rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

// The hand-over request's query, as the web app received it.
std::string hand_over_query(const LocalPageHarness& h) {
  auto got = requests_to(h, "/auth/desktop?");
  if (got.empty()) return "";
  const std::string path = got.back()["path"];
  return path.substr(path.find('?') + 1);
}

std::string expected_query(const Json& tokens) {
  return "access_token=" + encode_uri_component(tokens["access_token"]) +
         "&refresh_token=" + encode_uri_component(tokens["refresh_token"]);
}

// Window "app" open and window "main" hidden: the hand-over has happened.
bool wait_for_hand_over(PageDriver& page) {
  return page.wait_until([&] { return page.window_visible("app") && !page.window_visible("main"); },
                         "window \"app\" shown and window \"main\" hidden");
}

void sign_in(PageDriver& page, const std::string& password) {
  type(page, "#email", "anna@example.com");
  type(page, "#password", password);
  page.js("document.getElementById('login-form').requestSubmit();");
}

Json stored_sign_in(const LocalPageHarness& h) {
  auto got = h.credentials().get("qm_desktop_session");
  if (!got || !got.value()) return nullptr;
  return Json::parse(*got.value(), nullptr, false);
}

// ---- the wizard -------------------------------------------------------------------------------

TEST(LocalPageWizard, FirstStartWalksFiveStepsAndASecondStartSkipsThem) {
  LocalPageHarness h;
  h.config()["models"] = {{"base", {{"size", 3 << 20}, {"chunk", 65536}, {"delay", 0.03}}},
                          {"small", {{"status", 500}}}};
  h.config()["release"] = {{"tag_name", "v0.4.0"}, {"html_url", h.base_url() + "/releases/v0.4.0"}};
  h.set_config(h.config());

  Status ran = h.run(
      [&](PageDriver& page) {
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-overlay')"));
        EXPECT_EQ(page.js("return document.querySelectorAll('#wz-dots span').length;"), 5);
        EXPECT_EQ(text_of(page, "#app"), "Lade…");  // the placeholder stays under the wizard
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Los geht's"}));
        page.screenshot("wizard-1-welcome", "document.querySelector('#wz-nav button')?.textContent === \"Los geht's\"");

        // Microphone: refused first, then "Zurück" to the start and granted on the second try.
        page.click("#wz-nav button", "Los geht's");
        EXPECT_EQ(text_of(page, "#wz-mic-status"), "Noch keine Berechtigung erteilt");
        page.screenshot("wizard-2-microphone",
                        "document.querySelector('#wz-mic-status')?.textContent === 'Noch keine Berechtigung erteilt'");
        page.click("#wz-nav button", "Berechtigung anfragen");
        ASSERT_TRUE(page.answer_media_dialog("Escape"));
        ASSERT_TRUE(page.wait_for("document.querySelector('#wz-mic-status').textContent.startsWith('✗')"));
        EXPECT_EQ(text_of(page, "#wz-mic-status"),
                  "✗ Zugriff verweigert – bitte Systemeinstellungen → Datenschutz → Mikrofon prüfen");
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Zurück", "Trotzdem weiter"}));
        page.screenshot("wizard-2-microphone-refused",
                        "document.querySelector('#wz-mic-status').textContent.startsWith('✗')");
        page.click("#wz-nav button", "Zurück");
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Los geht's"}));
        page.click("#wz-nav button", "Los geht's");
        // Dots: the first (earlier) darker blue than the current one.
        EXPECT_EQ(page.js("return [...document.querySelectorAll('#wz-dots span')].slice(0, 3)"
                          ".map(d => getComputedStyle(d).backgroundColor);"),
                  (Json{"rgb(29, 78, 216)", "rgb(59, 130, 246)", "rgb(51, 65, 85)"}));
        page.click("#wz-nav button", "Berechtigung anfragen");
        ASSERT_TRUE(page.answer_media_dialog("Return"));
        ASSERT_TRUE(page.wait_for("document.querySelector('#wz-mic-status').textContent.startsWith('✓')", 20s));
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Zurück", "Weiter"}));
        page.screenshot("wizard-2-microphone-granted",
                        "document.querySelector('#wz-mic-status').textContent.startsWith('✓')");

        // Model: "medium" preselected; "base" downloaded with progress; "small" fails.
        page.click("#wz-nav button", "Weiter");
        EXPECT_EQ(page.js("return [...document.querySelectorAll('[data-model]')].map(r => r.dataset.model);"),
                  (Json{"base", "small", "medium", "large-v3"}));
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Zurück", "Überspringen", "Herunterladen & weiter"}));
        page.screenshot(
            "wizard-3-whisper",
            "getComputedStyle(document.querySelector('[data-model=medium]')).borderTopColor === 'rgb(59, 130, 246)'");
        // The download stays under way until its picture is taken.
        h.config()["hold_downloads"] = true;
        h.set_config(h.config());
        page.click("[data-model=base]");
        page.click("#wz-nav button", "Herunterladen & weiter");
        EXPECT_TRUE(nav(page).empty());
        ASSERT_TRUE(
            page.wait_for("/^Herunterladen… \\d+%$/.test(document.querySelector('#wz-whisper-status').textContent)"));
        page.screenshot("wizard-3-whisper-downloading",
                        "/^Herunterladen… \\d+%$/.test(document.querySelector('#wz-whisper-status').textContent)");
        h.config()["hold_downloads"] = false;
        h.set_config(h.config());
        ASSERT_TRUE(
            page.wait_for("document.querySelector('#wz-whisper-status').textContent.includes('erfolgreich')", 30s));
        EXPECT_EQ(text_of(page, "#wz-whisper-status"), "✓ Modell \"base\" erfolgreich heruntergeladen");
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Zurück", "Weiter"}));
        page.screenshot("wizard-3-whisper-done",
                        "document.querySelector('#wz-whisper-status').textContent.includes('erfolgreich')");
        page.click("[data-model=small]");
        EXPECT_EQ(text_of(page, "#wz-whisper-status"), "");
        page.click("#wz-nav button", "Herunterladen & weiter");
        ASSERT_TRUE(page.wait_for("document.querySelector('#wz-whisper-status').textContent.startsWith('Fehler: ')"));
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Zurück", "Überspringen", "Erneut versuchen"}));
        page.screenshot("wizard-3-whisper-error",
                        "document.querySelector('#wz-whisper-status').textContent.startsWith('Fehler: ')");
        page.click("[data-model=base]");
        EXPECT_EQ(text_of(page, "#wz-whisper-status"), "✓ Modell \"base\" ist bereit");
        page.click("#wz-nav button", "Weiter");

        // LLM: a real key (trimmed) goes to the credential store, never to page storage.
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-llm-key')"));
        EXPECT_EQ(page.js("return document.getElementById('wz-llm-key').type;"), "password");
        EXPECT_EQ(page.js("return document.getElementById('wz-llm-key').placeholder;"), "sk-…");
        page.screenshot("wizard-4-llm", "document.getElementById('wz-llm-key')");
        page.js(
            "const s = document.getElementById('wz-llm-provider'); s.value = 'anthropic';"
            "s.dispatchEvent(new Event('change'));");
        EXPECT_EQ(page.js("return document.getElementById('wz-llm-key').placeholder;"), "sk-ant-…");
        type(page, "#wz-llm-key", "  sk-ant-test-123 \t");
        page.click("#wz-nav button", "Speichern & weiter");

        ASSERT_TRUE(page.wait_for("document.querySelector('#wz-nav button')?.textContent === 'Loslegen'"));
        EXPECT_EQ(texts(page, "#wz-body div[style*='margin-bottom:6px']"),
                  (std::vector<std::string>{"✓ Mikrofon-Zugriff erteilt", "✓ Whisper-Modell \"base\" heruntergeladen",
                                            "✓ API-Key gespeichert"}));
        page.screenshot("wizard-5-complete", "document.querySelector('#wz-nav button')?.textContent === 'Loslegen'");
        auto key = h.credentials().get("llm_api_key");
        ASSERT_TRUE(key && key.value());
        EXPECT_EQ(*key.value(), "sk-ant-test-123");
        EXPECT_EQ(page.js("return localStorage.getItem('llm_provider');"), "anthropic");
        EXPECT_EQ(page.js("return Object.keys(localStorage).filter(k => localStorage.getItem(k).includes('sk-ant'));"),
                  Json::array());

        // A reload before "Loslegen" starts over with fresh state; what was stored is found again.
        page.js("window.__earlier = true; location.reload();");
        ASSERT_TRUE(page.wait_for("!window.__earlier && document.getElementById('wz-overlay')"));
        page.click("#wz-nav button", "Los geht's");
        EXPECT_EQ(text_of(page, "#wz-mic-status"), "Noch keine Berechtigung erteilt");
        // WebKit keeps the user's answer for the running session: no second question.
        page.click("#wz-nav button", "Berechtigung anfragen");
        ASSERT_TRUE(page.wait_for("document.querySelector('#wz-mic-status').textContent.startsWith('✓')"));
        page.click("#wz-nav button", "Weiter");
        // The model on disk is preselected, marked, and its step offers "Weiter" at once.
        EXPECT_EQ(page.js("return getComputedStyle(document.querySelector('[data-model=base]')).borderTopColor;"),
                  "rgb(59, 130, 246)");
        EXPECT_NE(text_of(page, "[data-model=base]").find("✓ heruntergeladen"), std::string::npos);
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Zurück", "Überspringen", "Weiter"}));
        page.click("#wz-nav button", "Weiter");
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-llm-key')?.value === 'sk-ant-test-123'"));
        EXPECT_EQ(page.js("return document.getElementById('wz-llm-provider').value;"), "anthropic");
        // A key of blanks stores nothing and removes nothing.
        type(page, "#wz-llm-key", "   ");
        page.click("#wz-nav button", "Speichern & weiter");
        ASSERT_TRUE(page.wait_for("document.querySelector('#wz-nav button')?.textContent === 'Loslegen'"));
        EXPECT_EQ(texts(page, "#wz-body div[style*='margin-bottom:6px']"),
                  (std::vector<std::string>{"✓ Mikrofon-Zugriff erteilt", "✓ Whisper-Modell \"base\" heruntergeladen",
                                            "✓ API-Key gespeichert"}));
        key = h.credentials().get("llm_api_key");
        ASSERT_TRUE(key && key.value());
        EXPECT_EQ(*key.value(), "sk-ant-test-123");

        page.click("#wz-nav button", "Loslegen");
        ASSERT_TRUE(page.wait_for("document.getElementById('login-form')"));
        EXPECT_EQ(page.js("return localStorage.getItem('setup_complete');"), "1");
        EXPECT_EQ(page.js("return !!document.getElementById('wz-overlay');"), false);
        // The downloaded model counts on the card; the newer release shows its banner.
        EXPECT_EQ(page.js("return document.querySelector('.whisper-dot').className;"), "whisper-dot ready");
        ASSERT_TRUE(page.wait_for("document.getElementById('update-dl')"));
        EXPECT_EQ(page.js("return document.getElementById('update-dl').parentElement.textContent;"),
                  "Version 0.4.0 verfügbarHerunterladen×");
        page.screenshot("card-update-banner", "document.getElementById('update-dl')");
        page.click("#update-dismiss");
        EXPECT_EQ(page.js("return !!document.getElementById('update-dl');"), false);

        // A later start goes straight to the card.
        page.js("window.__earlier = true; location.reload();");
        ASSERT_TRUE(page.wait_for("!window.__earlier && document.getElementById('login-form')"));
        EXPECT_EQ(page.js("return !!document.getElementById('wz-overlay');"), false);
      },
      240s);
  EXPECT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(h.log().find("sk-ant-test-123"), std::string::npos) << "the key reached the log";
}

// With the user agent of a Mac the driver step is part of the wizard; the harness's audio server
// has the loopback device, so the step finds it installed.
TEST(LocalPageWizard, MacUserAgentAddsTheDriverStep) {
  LocalPageHarness h;
  Status ran = h.run(
      [&](PageDriver& page) {
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-overlay')"));
        page.set_user_agent("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)");
        page.js("window.__earlier = true; location.reload();");
        ASSERT_TRUE(page.wait_for("!window.__earlier && document.getElementById('wz-overlay')"));
        EXPECT_EQ(page.js("return document.querySelectorAll('#wz-dots span').length;"), 6);
        page.click("#wz-nav button", "Los geht's");
        page.click("#wz-nav button", "Berechtigung anfragen");
        ASSERT_TRUE(page.answer_media_dialog("Escape"));
        ASSERT_TRUE(
            page.wait_for("document.querySelector('#wz-nav button:last-child')?.textContent === 'Trotzdem weiter'"));
        page.click("#wz-nav button", "Trotzdem weiter");
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-bh-status')"));
        EXPECT_EQ(text_of(page, "#wz-bh-status"), "✓ BlackHole 2ch ist bereits installiert");
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Zurück", "Weiter"}));
        page.screenshot("wizard-blackhole", "document.getElementById('wz-bh-status')?.textContent.startsWith('✓')");
        page.click("#wz-nav button", "Weiter");
        page.click("#wz-nav button", "Überspringen");
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-llm-key')"));
        page.click("#wz-nav button", "Überspringen");
        ASSERT_TRUE(page.wait_for("document.querySelector('#wz-nav button')?.textContent === 'Loslegen'"));
        EXPECT_EQ(texts(page, "#wz-body div[style*='margin-bottom:6px']"),
                  (std::vector<std::string>{"✓ BlackHole 2ch installiert"}));
      },
      120s);
  EXPECT_TRUE(ran.ok()) << ran.error();
}

// Without a loopback device the driver step installs it: a failed download first, then the
// package with its digest and the installer (a stand-in osascript on PATH).
TEST(LocalPageWizard, DriverStepInstallsAfterAFailedAttempt) {
  TempDir bin;
  const auto stand_in = bin.path() / "osascript";
  std::ofstream(stand_in) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  LocalPageHarness h;
  const int size = 3 << 20;
  ScopedEnv sha("QUILLMAR_BLACKHOLE_PACKAGE_SHA256", h.fetch("/test/package-sha256?size=" + std::to_string(size)));
  ScopedEnv host("QUILLMAR_BLACKHOLE_DOWNLOAD_URL", h.base_url());
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  // No audio server: no loopback device is found (and no microphone either).
  ScopedEnv pulse("PULSE_SERVER", "unix:/nonexistent/quillmar-pulse");
  Status ran = h.run(
      [&](PageDriver& page) {
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-overlay')"));
        page.set_user_agent("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)");
        page.js("window.__earlier = true; location.reload();");
        ASSERT_TRUE(page.wait_for("!window.__earlier && document.getElementById('wz-overlay')"));
        page.click("#wz-nav button", "Los geht's");
        page.click("#wz-nav button", "Berechtigung anfragen");
        // Without an audio server WebKit may refuse before asking; otherwise the dialog comes.
        const auto refused = [&] {
          return page.js("return document.querySelector('#wz-mic-status').textContent.startsWith('✗');") == true;
        };
        ASSERT_TRUE(page.wait_until([&] { return refused() || page.media_dialog_shown(); }, "a refusal or the dialog"));
        if (!refused()) {
          ASSERT_TRUE(page.answer_media_dialog("Escape"));
        }
        ASSERT_TRUE(
            page.wait_for("document.querySelector('#wz-nav button:last-child')?.textContent === 'Trotzdem weiter'"));
        page.click("#wz-nav button", "Trotzdem weiter");
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-bh-status')"));
        EXPECT_EQ(text_of(page, "#wz-bh-status"), "BlackHole 2ch ist nicht installiert");
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Zurück", "Überspringen", "Automatisch installieren"}));

        page.click("#wz-nav button", "Automatisch installieren");
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-bh-progress').textContent.startsWith('Fehler: ')"));
        EXPECT_EQ(page.js("return getComputedStyle(document.getElementById('wz-bh-progress')).color;"),
                  "rgb(239, 68, 68)");
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Zurück", "Überspringen", "Erneut versuchen"}));
        page.screenshot("wizard-blackhole-error",
                        "document.getElementById('wz-bh-progress').textContent.startsWith('Fehler: ')");

        h.config()["package"] = {{"size", size}, {"chunk", 65536}, {"delay", 0.03}};
        h.config()["hold_downloads"] = true;  // until the picture of the download is taken
        h.set_config(h.config());
        page.click("#wz-nav button", "Erneut versuchen");
        EXPECT_EQ(text_of(page, "#wz-bh-progress"), "");
        page.click("#wz-nav button", "Automatisch installieren");
        ASSERT_TRUE(
            page.wait_for("/^Herunterladen… \\d+%$/.test(document.getElementById('wz-bh-progress').textContent)"));
        page.screenshot("wizard-blackhole-downloading",
                        "/^Herunterladen… \\d+%$/.test(document.getElementById('wz-bh-progress').textContent)");
        h.config()["hold_downloads"] = false;
        h.set_config(h.config());
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-bh-status').textContent.startsWith('✓')", 30s));
        EXPECT_EQ(text_of(page, "#wz-bh-status"), "✓ BlackHole 2ch erfolgreich installiert");
        EXPECT_EQ(text_of(page, "#wz-bh-progress"), "");
        EXPECT_EQ(nav(page), (std::vector<std::string>{"Zurück", "Weiter"}));
        page.screenshot("wizard-blackhole-installed",
                        "document.getElementById('wz-bh-status').textContent.startsWith('✓')");
      },
      120s);
  EXPECT_TRUE(ran.ok()) << ran.error();
}

// ---- sign-in and hand-over --------------------------------------------------------------------

TEST(LocalPageSignIn, WrongPasswordShowsTheBackendMessageThenSignInHandsOver) {
  LocalPageHarness h;
  h.config()["hold_sign_in"] = true;
  h.config()["models"] = {{"medium", {{"size", 2 << 20}, {"chunk", 65536}, {"delay", 0.03}}}};
  h.set_config(h.config());
  Status ran = h.run(
      [&](PageDriver& page) {
        start_with_setup_done(page);
        ASSERT_TRUE(page.wait_for("document.getElementById('login-form')"));
        EXPECT_EQ(page.js("return document.activeElement.id;"), "email");
        EXPECT_EQ(text_of(page, ".whisper-status"), "Whisper-Modell medium: nicht heruntergeladen — Herunterladen");
        EXPECT_EQ(page.js("return document.querySelector('.whisper-dot').className;"), "whisper-dot missing");
        page.screenshot(
            "card-empty",
            "document.getElementById('login-form') && document.getElementById('error-msg').textContent === ''");

        type(page, "#email", "  anna@example.com ");
        type(page, "#password", " falsch ");
        page.js("document.getElementById('login-form').requestSubmit();");
        ASSERT_TRUE(page.wait_for("document.getElementById('submit-btn').textContent === 'Einloggen…'"));
        EXPECT_EQ(page.js("return document.getElementById('submit-btn').disabled;"), true);
        page.screenshot("card-signing-in", "document.getElementById('submit-btn').textContent === 'Einloggen…'");
        EXPECT_EQ(page.js("return getComputedStyle(document.getElementById('submit-btn')).opacity;"), "0.6");
        h.config()["hold_sign_in"] = false;
        h.set_config(h.config());
        ASSERT_TRUE(page.wait_for("document.getElementById('error-msg').textContent !== ''"));
        EXPECT_EQ(text_of(page, "#error-msg"), "Invalid login credentials");
        EXPECT_EQ(page.js("const b = document.getElementById('submit-btn'); return [b.disabled, b.textContent];"),
                  (Json{false, "Einloggen"}));
        EXPECT_EQ(page.js("return document.getElementById('password').value;"), " falsch ");
        page.screenshot("card-error", "document.getElementById('error-msg').textContent !== ''");
        auto sign_ins = requests_to(h, "/auth/v1/token?grant_type=password");
        ASSERT_FALSE(sign_ins.empty());
        Json sent = Json::parse(sign_ins.back()["body"].get<std::string>());
        EXPECT_EQ(sent["email"], "anna@example.com");
        EXPECT_EQ(sent["password"], " falsch ");
        EXPECT_EQ(sign_ins.back()["headers"]["apikey"], "test-anon-key");

        // The model line: download from the card, then ready.
        page.click("#download-link");
        EXPECT_EQ(text_of(page, "#download-link"), "Lädt…");
        ASSERT_TRUE(page.wait_for("/^Download: \\d+%$/.test(document.getElementById('download-progress').textContent)"))
            << text_of(page, "#download-progress");
        ASSERT_TRUE(
            page.wait_for("document.getElementById('download-progress').textContent === '✓ Modell bereit'", 30s));
        EXPECT_EQ(page.js("return document.querySelector('.whisper-dot').className;"), "whisper-dot ready");
        page.screenshot("card-model-downloaded",
                        "document.getElementById('download-progress').textContent === '✓ Modell bereit'");

        type(page, "#password", "geheim");
        page.js("document.getElementById('login-form').requestSubmit();");
        ASSERT_TRUE(wait_for_hand_over(page));
        ASSERT_TRUE(page.wait_for("document.body && document.body.textContent.includes('Angemeldet')", 30s, "app"));
        page.screenshot("app-handed-over", "document.body.textContent.includes('Angemeldet')", "app");

        // The stored sign-in is the handed-over session; "+", "/" and "=" arrive percent-encoded.
        Json stored = stored_sign_in(h);
        ASSERT_TRUE(stored.is_object());
        auto raw = h.credentials().get("qm_desktop_session");
        ASSERT_TRUE(raw && raw.value());
        EXPECT_EQ(raw.value()->rfind("{\"access_token\":", 0), 0u) << "access_token first, then refresh_token";
        const std::string refresh = stored["refresh_token"];
        EXPECT_NE(refresh.find_first_of("+/="), std::string::npos);
        const std::string query = hand_over_query(h);
        EXPECT_EQ(query, expected_query(stored));
        EXPECT_EQ(query.find('+'), std::string::npos);
        EXPECT_NE(query.find("%2B"), std::string::npos);

        // Window "app" shows the web app: the credential service is refused there.
        Json refused = page.js("return await window.__HOST__.credentials.get('qm_desktop_session');", "app");
        EXPECT_EQ(refused, (Json{{"__error", "credentials:get not allowed"}}));
      },
      180s);
  EXPECT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(h.log().find("geheim"), std::string::npos);
}

void restore_stored_sign_in(bool expired) {
  LocalPageHarness h;
  const Json minted = h.mint_session(expired);
  const Json record{{"access_token", minted["access_token"]}, {"refresh_token", minted["refresh_token"]}};
  Status put = h.credentials().set("qm_desktop_session", record.dump());
  ASSERT_TRUE(put.ok()) << put.error();
  Status ran = h.run(
      [&](PageDriver& page) {
        start_with_setup_done(page);
        ASSERT_TRUE(wait_for_hand_over(page));
        EXPECT_TRUE(page.wait_for("document.body && document.body.textContent.includes('Angemeldet')", 30s, "app"));
        // The card was never drawn: "app" still holds the placeholder.
        EXPECT_EQ(page.js(
                      "return [!!document.getElementById('login-form'), document.getElementById('app').textContent];"),
                  (Json{false, "Lade…"}));
      },
      90s);
  EXPECT_TRUE(ran.ok()) << ran.error();
  Json stored = stored_sign_in(h);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(hand_over_query(h), expected_query(stored));
  const bool refreshed = !requests_to(h, "/auth/v1/token?grant_type=refresh_token").empty();
  EXPECT_EQ(refreshed, expired);
  EXPECT_EQ(stored != record, expired) << "expired tokens are replaced by the refreshed ones, valid ones kept";
  if (!expired) {
    EXPECT_FALSE(requests_to(h, "/auth/v1/user").empty());
  }
}

TEST(LocalPageSignIn, AcceptedStoredSignInHandsOverWithoutTheCard) { restore_stored_sign_in(false); }
TEST(LocalPageSignIn, ExpiredStoredSignInIsRefreshedAndTheNewTokensStored) { restore_stored_sign_in(true); }

TEST(LocalPageSignIn, StoredSignInThatIsNoJsonIsRemovedAndRegisterOpensTheWebApp) {
  LocalPageHarness h;
  Status put = h.credentials().set("qm_desktop_session", "{kein json");
  ASSERT_TRUE(put.ok()) << put.error();
  Status ran = h.run(
      [&](PageDriver& page) {
        start_with_setup_done(page);
        ASSERT_TRUE(page.wait_for("document.getElementById('login-form')"));
        auto gone = h.credentials().get("qm_desktop_session");
        ASSERT_TRUE(gone.ok());
        EXPECT_FALSE(gone.value().has_value());

        // A frame of another origin inside the local page cannot reach the credential service.
        page.js(
            "addEventListener('message', e => { window.__probe = JSON.parse(e.data); }, {once: true});"
            "const f = document.createElement('iframe'); f.src = " +
            Json(h.base_url() + "/frame-probe").dump() + "; document.body.appendChild(f);");
        ASSERT_TRUE(page.wait_for("window.__probe"));
        Json probe = page.js("return window.__probe;");
        ASSERT_TRUE(probe.contains("reply")) << probe.dump();
        Json reply = Json::parse(probe["reply"].get<std::string>(), nullptr, false);
        EXPECT_EQ(reply.value("ok", true), false) << probe.dump();

        page.click("#register-link");
        ASSERT_TRUE(page.wait_until([&] { return page.window_visible("app"); }, "window \"app\""));
        EXPECT_TRUE(page.wait_for("document.body && document.body.textContent.includes('Registrierung')", 30s, "app"));
        // Window "app" shows the web app: the credential service is refused there, and so is the
        // microphone (without a question).
        EXPECT_EQ(page.js("return await window.__HOST__.credentials.get('qm_desktop_session');", "app"),
                  (Json{{"__error", "credentials:get not allowed"}}));
        EXPECT_EQ(page.js("try { await navigator.mediaDevices.getUserMedia({audio: true}); return 'granted'; }"
                          " catch (e) { return 'refused'; }",
                          "app"),
                  "refused");
      },
      90s);
  EXPECT_TRUE(ran.ok()) << ran.error();
  EXPECT_FALSE(requests_to(h, "/register").empty());
}

// ---- without a Secret Service -----------------------------------------------------------------

TEST(LocalPageCredentials, WithoutASecretServiceTheKeyStepSaysSoAndTheHandOverStillHappens) {
  LocalPageHarness h(LocalPageHarness::Options{.secret_service = false});
  Status ran = h.run(
      [&](PageDriver& page) {
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-overlay')"));
        Json failed = page.js("return await window.__HOST__.credentials.get('llm_api_key');");
        ASSERT_TRUE(failed.contains("__error"));
        EXPECT_NE(failed["__error"].get<std::string>().find("credential store is not available"), std::string::npos);

        page.click("#wz-nav button", "Los geht's");
        page.click("#wz-nav button", "Berechtigung anfragen");
        ASSERT_TRUE(page.answer_media_dialog("Escape"));
        ASSERT_TRUE(
            page.wait_for("document.querySelector('#wz-nav button:last-child')?.textContent === 'Trotzdem weiter'"));
        page.click("#wz-nav button", "Trotzdem weiter");
        page.click("#wz-nav button", "Überspringen");
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-llm-key')"));
        type(page, "#wz-llm-key", "sk-geheim-1");
        page.click("#wz-nav button", "Speichern & weiter");
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-llm-status').textContent !== ''"));
        EXPECT_EQ(text_of(page, "#wz-llm-status"),
                  "✗ Der API-Key konnte nicht gespeichert werden: Der Schlüsselbund des Systems ist nicht erreichbar.");
        EXPECT_EQ(page.js("return localStorage.getItem('llm_provider');"), nullptr);
        EXPECT_EQ(page.js(
                      "return Object.keys(localStorage).filter(k => localStorage.getItem(k).includes('sk-geheim'));"),
                  Json::array());
        page.screenshot("wizard-4-llm-no-keyring",
                        "document.getElementById('wz-llm-status').textContent.startsWith('✗')");
        page.click("#wz-nav button", "Überspringen");
        ASSERT_TRUE(page.wait_for("document.querySelector('#wz-nav button')?.textContent === 'Loslegen'"));
        EXPECT_EQ(texts(page, "#wz-body div[style*='margin-bottom:6px']"), std::vector<std::string>{});
        page.screenshot("wizard-5-complete-nothing",
                        "document.querySelector('#wz-nav button')?.textContent === 'Loslegen'");
        page.click("#wz-nav button", "Loslegen");

        ASSERT_TRUE(page.wait_for("document.getElementById('login-form')"));
        sign_in(page, "geheim");
        ASSERT_TRUE(wait_for_hand_over(page));
        EXPECT_TRUE(page.wait_for("document.body && document.body.textContent.includes('Angemeldet')", 30s, "app"));
      },
      120s);
  EXPECT_TRUE(ran.ok()) << ran.error();
  EXPECT_FALSE(hand_over_query(h).empty());
}

// ---- an auth backend the client refuses ------------------------------------------------------

// The sign-in client throws on such settings when it is created; the page still draws: the wizard,
// then the card with the reason, its register link and its model line. A stored sign-in is kept.
void unusable_backend(const std::string& name, const Json& settings) {
  LocalPageHarness h(LocalPageHarness::Options{.page_settings = settings});
  const Json record{{"access_token", "a.b.c"}, {"refresh_token", "rt+1/x="}};
  ASSERT_TRUE(h.credentials().set("qm_desktop_session", record.dump()).ok());
  Status ran = h.run(
      [&](PageDriver& page) {
        ASSERT_TRUE(page.wait_for("document.querySelector('#wz-nav button')?.textContent === \"Los geht's\""));
        page.screenshot("backend-" + name + "-wizard",
                        "document.querySelector('#wz-nav button')?.textContent === \"Los geht's\"");
        page.click("#wz-nav button", "Los geht's");
        EXPECT_EQ(text_of(page, "#wz-mic-status"), "Noch keine Berechtigung erteilt");

        start_with_setup_done(page);
        ASSERT_TRUE(page.wait_for("document.getElementById('login-form')"));
        const std::string unreachable =
            "Die Anmeldung ist nicht erreichbar: Die Adresse des Anmeldedienstes ist ungültig.";
        EXPECT_EQ(text_of(page, "#error-msg"), unreachable);
        EXPECT_EQ(text_of(page, ".whisper-status"), "Whisper-Modell medium: nicht heruntergeladen — Herunterladen");
        page.screenshot(
            "backend-" + name + "-card",
            "document.getElementById('error-msg').textContent.startsWith('Die Anmeldung ist nicht erreichbar')");
        sign_in(page, "geheim");
        ASSERT_TRUE(page.wait_for("document.getElementById('submit-btn').textContent === 'Einloggen'"));
        EXPECT_EQ(page.js("return document.getElementById('submit-btn').disabled;"), false);
        EXPECT_EQ(text_of(page, "#error-msg"), unreachable);

        page.click("#register-link");
        ASSERT_TRUE(page.wait_until([&] { return page.window_visible("app"); }, "window \"app\""));
        EXPECT_TRUE(page.wait_for("document.body && document.body.textContent.includes('Registrierung')", 30s, "app"));
      },
      120s);
  EXPECT_TRUE(ran.ok()) << ran.error();
  EXPECT_TRUE(requests_to(h, "/auth/v1/").empty());
  EXPECT_EQ(stored_sign_in(h), record);
}

TEST(LocalPageSignIn, BackendAddressWithoutSchemeLeavesTheRestOfThePageWorking) {
  unusable_backend("no-scheme", {{"AUTH_BACKEND_URL", "auth.quillmar.com"}});
}
TEST(LocalPageSignIn, EmptyBackendKeyLeavesTheRestOfThePageWorking) {
  unusable_backend("empty-key", {{"AUTH_BACKEND_KEY", ""}});
}

// ---- nothing of the session in the clear --------------------------------------------------------

// The files beneath `roots` that hold `needle`.
std::vector<std::string> files_holding(const std::vector<std::filesystem::path>& roots, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(needle) != std::string::npos) out.push_back(it->path().string());
    }
  }
  return out;
}

// WebKit's own processes (network, web) of this test process, which keep writing after the
// application's loop has ended; ending them stands for the end of the program.
void end_web_processes() {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, parent;
    stat >> pid >> comm >> state >> parent;
    if (parent == std::to_string(::getpid()) && comm.find("WebKit") != std::string::npos)
      children.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  for (pid_t child : children) ::kill(child, SIGTERM);
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

struct HandOverCase {
  const char* name;
  bool redirect;  // the hand-over address answers 302 to a second address with the same query
  bool fragment;  // the tokens ride in the fragment instead of the query
};

class HandOverReachesNoFile : public ::testing::TestWithParam<HandOverCase> {};

// The web app's page loads a script, a style sheet and an image, all cacheable, and so does the
// next page the user opens: WebKit's disk cache records a page's subresources under the page's
// address, and their requests carry it as the referrer.
TEST_P(HandOverReachesNoFile, WhateverTheWebAppPagesLoad) {
  const HandOverCase& c = GetParam();
  LocalPageHarness h;
  h.config()["web_app_cache"] = "public, max-age=3600";
  if (c.redirect) h.config()["hand_over_redirect"] = true;
  h.set_config(h.config());
  // The web views write beneath the home (data and cache folders) and the temporary folder;
  // GLib may have read the folders before the harness set them.
  std::vector<std::filesystem::path> roots{h.home(), h.temp_dir()};
  for (const char* dir : {g_get_user_cache_dir(), g_get_user_data_dir(), g_get_user_config_dir()})
    if (std::filesystem::path(dir).string().rfind(h.home().string(), 0) != 0) roots.emplace_back(dir);
  const std::string marker = "marker-" + std::to_string(::getpid());
  Json tokens;
  const std::string app_ready =
      "document.readyState === 'complete' && window.__webAppScript === true && "
      "document.getElementById('logo')?.complete && document.getElementById('logo').naturalWidth === 2 && "
      "getComputedStyle(document.body).borderTopColor === 'rgb(250, 204, 21)'";
  Status ran = h.run(
      [&](PageDriver& page) {
        start_with_setup_done(page);
        ASSERT_TRUE(page.wait_for("document.getElementById('login-form')"));
        if (c.fragment) {
          tokens = h.mint_session(false);
          const std::string url = h.base_url() +
                                  "/auth/desktop#access_token=" + encode_uri_component(tokens["access_token"]) +
                                  "&refresh_token=" + encode_uri_component(tokens["refresh_token"]);
          EXPECT_EQ(page.js("return await window.__HOST__.core.invoke('navigate_to_app', {url: " + Json(url).dump() +
                            "});"),
                    nullptr);
        } else {
          sign_in(page, "geheim");
        }
        ASSERT_TRUE(wait_for_hand_over(page));
        ASSERT_TRUE(page.wait_for(app_ready + " && document.body.textContent.includes('Angemeldet')", 30s, "app"));
        page.screenshot(std::string("app-handed-over-") + c.name, app_ready, "app");
        const std::string wanted = c.fragment ? "#access_token=" : "?access_token=";
        EXPECT_NE(page.js("return location.href;", "app").get<std::string>().find(wanted), std::string::npos);

        // A further page with the same assets, itself cacheable: the cache still stores what it may.
        page.js("location.href = '/app/home?marker=" + marker + "';", "app");
        ASSERT_TRUE(page.wait_for(app_ready + " && document.body.textContent.includes('" + marker + "')", 30s, "app"));
        // Back to the hand-over page, as a user or the web app may go, and on to the further page again.
        page.js("history.back();", "app");
        ASSERT_TRUE(page.wait_for(app_ready + " && document.body.textContent.includes('Angemeldet')", 30s, "app"));
        page.js("location.href = '/app/home?marker=" + marker + "';", "app");
        ASSERT_TRUE(page.wait_for(app_ready + " && document.body.textContent.includes('" + marker + "')", 30s, "app"));
        page.wait_until([&] { return !files_holding(roots, marker).empty(); }, "the further page on disk", 60s);
        // The web app's own record of its session stays where it keeps it.
        EXPECT_EQ(
            page.js("return [localStorage.getItem('web_app_session'), document.cookie.includes('web_app_cookie=1')];",
                    "app"),
            (Json{"angemeldet", true}));
      },
      120s);
  EXPECT_TRUE(ran.ok()) << ran.error();
  if (!c.fragment) {
    tokens = stored_sign_in(h);
    ASSERT_TRUE(tokens.is_object());
    ASSERT_EQ(hand_over_query(h), expected_query(tokens));
  }
  if (c.redirect) {
    EXPECT_FALSE(requests_to(h, "/auth/desktop/session?access_token=").empty());
  }
  ASSERT_TRUE(tokens.is_object());
  const std::vector<std::string> needles{tokens["access_token"].get<std::string>(),
                                         tokens["refresh_token"].get<std::string>(),
                                         encode_uri_component(tokens["refresh_token"])};
  for (const std::string& token : needles)
    EXPECT_EQ(files_holding(roots, token), std::vector<std::string>{}) << "while running: " << token;
  end_web_processes();
  for (const std::string& token : needles)
    EXPECT_EQ(files_holding(roots, token), std::vector<std::string>{}) << "after the end: " << token;
}

INSTANTIATE_TEST_SUITE_P(LocalPageSignIn, HandOverReachesNoFile,
                         ::testing::Values(HandOverCase{"query", false, false}, HandOverCase{"redirect", true, false},
                                           HandOverCase{"fragment", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what foreign documents in window "main" get ----------------------------------------------

TEST(LocalPageSecurity, ForeignFramesAndPagesGetNeitherTheMicrophoneNorTheSettings) {
  LocalPageHarness h;
  Status ran = h.run(
      [&](PageDriver& page) {
        ASSERT_TRUE(page.wait_for("document.getElementById('wz-overlay')"));
        EXPECT_EQ(page.js("return typeof window.__QUILLMAR_SETTINGS__;"), "object");

        // A value with a NUL is stored whole or not at all.
        EXPECT_EQ(page.js("return await window.__HOST__.credentials.set('llm_api_key', 'sk-vorne\\u0000hinten');"),
                  (Json{{"__error", "Der Wert enthält ein Nullzeichen und wurde nicht gespeichert."}}));
        auto key = h.credentials().get("llm_api_key");
        ASSERT_TRUE(key.ok()) << key.error();
        EXPECT_FALSE(key.value().has_value());

        // A frame of another origin, even one the page allows the microphone, is refused unasked.
        page.js(
            "addEventListener('message', e => { window.__mic = String(e.data); }, {once: true});"
            "const f = document.createElement('iframe'); f.allow = 'microphone'; f.src = " +
            Json(h.base_url() + "/mic-probe").dump() + "; document.body.appendChild(f);");
        const auto answered = [&] { return page.js("return window.__mic !== undefined;") == true; };
        ASSERT_TRUE(page.wait_until([&] { return answered() || page.media_dialog_shown(); }, "the frame's request"));
        if (!answered()) {
          ADD_FAILURE() << "the user was asked for a foreign frame";
          page.answer_media_dialog("Escape");
          ASSERT_TRUE(page.wait_for("window.__mic !== undefined"));
        }
        const Json mic = page.js("return window.__mic;");
        EXPECT_EQ(mic.get<std::string>().rfind("refused", 0), 0u) << mic.dump();

        // A foreign page that window "main" navigates to gets no settings.
        page.js("window.__earlier = true; location.href = " + Json(h.base_url() + "/register").dump() + ";");
        ASSERT_TRUE(
            page.wait_for("!window.__earlier && location.protocol === 'https:' && "
                          "document.readyState === 'complete'"));
        EXPECT_EQ(page.js("return typeof window.__QUILLMAR_SETTINGS__;"), "undefined");
      },
      120s);
  EXPECT_TRUE(ran.ok()) << ran.error();
}

// ---- closing the web app's window ---------------------------------------------------------------

// Closing "app" ends the program, as closing a main window does, whichever way the sign-in came;
// a recording that runs is stopped first and its WAV kept in the recordings folder. (One
// application per test process: the harness's Secret Service comes up once.)
void close_web_app_while_recording(bool stored) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  LocalPageHarness h;
  if (stored) {
    const Json minted = h.mint_session(false);
    const Json record{{"access_token", minted["access_token"]}, {"refresh_token", minted["refresh_token"]}};
    ASSERT_TRUE(h.credentials().set("qm_desktop_session", record.dump()).ok());
  }
  bool ended_by_itself = false;
  Status ran = h.run(
      [&](PageDriver& page) {
        start_with_setup_done(page);
        if (!stored) {
          ASSERT_TRUE(page.wait_for("document.getElementById('login-form')"));
          sign_in(page, "geheim");
        }
        ASSERT_TRUE(wait_for_hand_over(page));
        ASSERT_TRUE(page.wait_for("document.body && document.body.textContent.includes('Angemeldet')", 30s, "app"));
        EXPECT_EQ(page.js("return await window.__HOST__.core.invoke('set_audio_input', "
                          "{deviceName: 'Virtual Microphone'});",
                          "app"),
                  nullptr);
        ASSERT_EQ(page.js("await window.__HOST__.core.invoke('start_recording', {}); return 'started';", "app"),
                  "started");
        ASSERT_TRUE(page.wait_until(
            [&] {
              auto rec = h.state()->current_recorder.lock();
              return rec->has_value() && (*rec)->mic_buffer()->size() > 0;
            },
            "the recording has samples"));
        page.screenshot(stored ? "closing-app-stored-sign-in" : "closing-app-typed-sign-in",
                        "document.body.textContent.includes('Angemeldet')", "app");
        auto app = page.app().get_window("app");
        ASSERT_TRUE(app && app->close().ok());
        // Both windows go: nothing is left on screen, and "main" does not come back.
        ended_by_itself =
            page.wait_until([&] { return !page.app().get_window("main") && !page.app().get_window("app"); },
                            "both windows gone after \"app\" was closed");
      },
      180s);
  EXPECT_TRUE(ran.ok()) << ran.error();
  EXPECT_TRUE(ended_by_itself);
  EXPECT_FALSE(h.state()->is_recording.peek());
  std::vector<std::string> kept;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(recordings_dir(), ec))
    if (e.path().extension() == ".wav" && std::filesystem::file_size(e.path()) > 44) kept.push_back(e.path());
  EXPECT_EQ(kept.size(), 1u) << "the running recording is kept in the recordings folder";
  std::size_t temp_wavs = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path(), ec))
    temp_wavs += e.path().extension() == ".wav";
  EXPECT_EQ(temp_wavs, 0u) << "the temporary WAV is removed once it is kept";
}

TEST(LocalPageEnd, ClosingTheWebAppAfterAStoredSignInEndsTheProgramAndKeepsTheRecording) {
  close_web_app_while_recording(true);
}
TEST(LocalPageEnd, ClosingTheWebAppAfterATypedSignInEndsTheProgramAndKeepsTheRecording) {
  close_web_app_while_recording(false);
}

}  // namespace
}  // namespace quillmar::test
