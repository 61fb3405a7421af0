// dramlet-page-shot: a picture of the inspector's page as headless Chromium shows it.
//
//   dramlet-page-shot --url URL --out FILE.png [--size 1400x800] [--rows N] [--open ID]
//                     [--browser /usr/bin/chromium]
//
// Opens URL at that size (light colours), waits until the table has at least N finished rows
// (default 1) and the figures have come, clicks the row whose id is ID (its detail then shows),
// and writes the page as a PNG. Everything is bounded: about a minute at most in all.
// Exit status 0 when the picture is written, 1 on any failure (said on stderr), 2 for a wrong
// command line.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cdp.h"

namespace {

using namespace dramlet::e2e;
using namespace std::chrono_literals;
namespace json = dramlet::json;

constexpr const char* kUsage =
    "usage: dramlet-page-shot --url URL --out FILE.png [--size WxH] [--rows N] [--open ID] "
    "[--browser PATH]\n";

struct Args {
  std::string url;
  std::string out;
  int width = 1400;
  int height = 800;
  int rows = 1;
  std::string open;
  std::string browser = "/usr/bin/chromium";
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--url") {
      a.url = value;
    } else if (flag == "--out") {
      a.out = value;
    } else if (flag == "--size") {
      if (std::sscanf(value.c_str(), "%dx%d", &a.width, &a.height) != 2) return false;
    } else if (flag == "--rows") {
      a.rows = std::atoi(value.c_str());
    } else if (flag == "--open") {
      a.open = value;
    } else if (flag == "--browser") {
      a.browser = value;
    } else {
      return false;
    }
  }
  return !a.url.empty() && !a.out.empty() && a.width > 0 && a.height > 0;
}

std::string decodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "dramlet-page-shot: %s\n", what.c_str());
  return 1;
}

int run(const Args& a) {
  auto browser = Browser::Start(a.browser, {"--hide-scrollbars"}, 30s);
  if (!browser.ok()) return fail(browser.error().Text());
  auto cdp = Cdp::Connect((*browser)->DevToolsUrl(), 10s);
  if (!cdp.ok()) return fail(cdp.error().Text());
  auto page = (*cdp)->OpenPage(a.url, 15s);
  if (!page.ok()) return fail(page.error().Text());
  Page& p = **page;

  auto sized = p.Call("Emulation.setDeviceMetricsOverride",
                      {{"width", json::Value(static_cast<double>(a.width))},
                       {"height", json::Value(static_cast<double>(a.height))},
                       {"deviceScaleFactor", json::Value(1.0)},
                       {"mobile", json::Value(false)}});
  if (!sized.ok()) return fail(sized.error().Text());
  json::Array features{
      json::Value(json::Object{{"name", json::Value(std::string("prefers-color-scheme"))},
                               {"value", json::Value(std::string("light"))}})};
  auto light = p.Call("Emulation.setEmulatedMedia", {{"features", json::Value(features)}});
  if (!light.ok()) return fail(light.error().Text());

  auto rows = p.WaitFor(
      "(() => { const r = [...document.querySelectorAll('#activities tbody tr[data-seq]')];"
      "  return r.length >= " +
          std::to_string(a.rows) +
          " && r.every((e) => e.dataset.state !== 'running') &&"
          "  document.querySelector('#answered').textContent !== '–'; })()",
      15s);
  if (!rows.ok()) return fail(rows.error().Text());

  if (!a.open.empty()) {
    auto clicked = p.Evaluate(
        "(() => { const td = [...document.querySelectorAll('#activities td[data-col=id]')]"
        "  .find((e) => e.textContent === " +
        JsString(a.open) +
        ");"
        "  if (!td) return false; td.closest('tr').click(); return true; })()");
    if (!clicked.ok()) return fail(clicked.error().Text());
    if (*clicked != json::Value(true)) return fail("no row has the id " + a.open);
    auto shown = p.WaitFor(
        "!document.querySelector('#detail').hidden &&"
        " !!document.querySelector('#detail-response p')",
        10s);
    if (!shown.ok()) return fail(shown.error().Text());
  }
  // Two frames, so that what changed last is painted.
  auto painted = p.Evaluate(
      "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
  if (!painted.ok()) return fail(painted.error().Text());

  auto shot = p.Call("Page.captureScreenshot", {{"format", json::Value(std::string("png"))}}, 20s);
  if (!shot.ok()) return fail(shot.error().Text());
  const std::string png = decodeBase64(StringOf(Member(*shot, "data")));
  if (png.size() < 8 || png.compare(1, 3, "PNG") != 0) return fail("the browser sent no PNG");
  std::ofstream out(a.out, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  out.close();
  if (!out) return fail("cannot write " + a.out);

  page->reset();
  (*cdp)->CloseBrowser();
  (*browser)->WaitExit(3s);
  std::fprintf(stderr, "dramlet-page-shot: wrote %s (%zu bytes, %dx%d)\n", a.out.c_str(),
               png.size(), a.width, a.height);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return run(a);
}
