// The inspector's page in a real browser: the built dramlet runs a session against the local
// simulator and sample resource with --inspect, and headless Chromium, driven over the DevTools
// protocol by cdp.h, opens the page and looks at the live DOM as a person would: the rows
// arriving by the event stream, hostile text shown as text, the detail pane, a replay, an
// edited replay, and the rows saved as a session recording. Skipped
// where /usr/bin/chromium is missing (scripts/setup installs it). Every wait is bounded, and
// the whole test stays within one budget; every process is ended and every folder removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cdp.h"
#include "common/child_process.h"
#include "record/record.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Child = dramlet::testing::ChildProcess;
using dramlet::Result;
using dramlet::e2e::Browser;
using dramlet::e2e::Cdp;
using dramlet::e2e::Duration;
using dramlet::e2e::JsString;
using dramlet::e2e::Member;
using dramlet::e2e::Page;
using dramlet::e2e::StringOf;
using dramlet::e2e::ToJson;
namespace json = dramlet::json;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr auto kBudget = 50s;  // the whole test, however busy the machine
constexpr const char* kToken = "SECRET-TOKEN-123";
constexpr const char* kScript = "<script>alert(1)</script>";
constexpr const char* kImg = R"("><img src=x onerror=alert(1)>)";
// The slow activity's time at the resource: it must still run when the page opens (about two
// seconds in), and the test waits for its end.
constexpr int kSlowMs = 7000;

// The table's rows as the page shows them, newest first.
constexpr const char* kRowsJs = R"JS(
[...document.querySelectorAll('#activities tbody tr[data-seq]')].map((r) => {
  const cell = (c) => r.querySelector(`td[data-col=${c}]`).textContent;
  return { seq: r.dataset.seq, state: r.dataset.state, id: cell('id'), path: cell('path'),
           status: cell('status'), note: cell('note') };
}))JS";

struct Row {
  std::string seq, state, id, path, status, note;
};

class BrowserE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << kChromium << " is missing: scripts/setup installs the chromium package";
    }
    deadline_ = Clock::now() + kBudget;
    char pattern[] = "/tmp/dramlet-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    page_.reset();
    if (cdp_) cdp_->CloseBrowser();
    cdp_.reset();
    if (browser_) browser_->WaitExit(3s);
    browser_.reset();  // ends what is left of the browser and removes its folder
    children_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `want`, or what is left of the budget if that is less.
  Duration left(Duration want) const {
    const auto rest = std::chrono::duration_cast<Duration>(deadline_ - Clock::now());
    return std::clamp(rest, Duration(1), want);
  }

  Child& start(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}) {
    children_.push_back(std::make_unique<Child>(argv, env, ""));
    EXPECT_EQ(children_.back()->startError(), "");
    return *children_.back();
  }

  bool pumpUntil(const std::function<bool()>& done, Duration limit) {
    return dramlet::testing::PumpUntil(children_, done, left(limit));
  }

  // Starts a tool with --ready-file and returns the port it wrote there (0 if none came).
  int startTool(std::vector<std::string> argv, const std::string& name) {
    const std::string ready = dir_ + "/" + name + ".port";
    argv.insert(argv.end(), {"--ready-file", ready});
    Child& tool = start(argv);
    int port = 0;
    pumpUntil(
        [&] {
          std::ifstream in(ready);
          return static_cast<bool>(in >> port) || !tool.running();
        },
        15s);
    EXPECT_NE(port, 0) << name << " did not start: " << tool.err();
    return port;
  }

  Result<json::Value> eval(const std::string& expression) {
    return page_->Evaluate(expression, left(10s));
  }

  std::vector<Row> rows() {
    std::vector<Row> out;
    auto list = eval(kRowsJs);
    EXPECT_TRUE(list.ok()) << list.error().Text();
    if (!list.ok()) return out;
    if (const auto* array = std::get_if<json::Array>(&list->get())) {
      for (const json::Value& r : *array) {
        out.push_back({StringOf(Member(r, "seq")), StringOf(Member(r, "state")),
                       StringOf(Member(r, "id")), StringOf(Member(r, "path")),
                       StringOf(Member(r, "status")), StringOf(Member(r, "note"))});
      }
    }
    return out;
  }

  // The rows as JSON, for failure messages.
  std::string rowsText() {
    auto r = eval(kRowsJs);
    return r.ok() ? ToJson(*r) : r.error().Text();
  }

  // The text of the first element `selector` matches, or "(none)".
  std::string text(const std::string& selector) {
    auto r = eval("document.querySelector(" + JsString(selector) + ")?.textContent ?? '(none)'");
    return r.ok() ? StringOf(&*r) : "(" + r.error().Text() + ")";
  }

  // No markup came from the data: still none but the page's own script, and no image.
  void expectNoInjectedMarkup(const std::string& when) {
    SCOPED_TRACE(when);
    auto counts = eval(
        "({ scripts: document.scripts.length, img: document.querySelectorAll('img').length,"
        "   handlers: document.querySelectorAll('[onerror]').length })");
    ASSERT_TRUE(counts.ok()) << counts.error().Text();
    EXPECT_EQ(ToJson(*counts), R"({"handlers":0,"img":0,"scripts":1})");
  }

  Clock::time_point deadline_;
  std::string dir_;
  std::vector<std::unique_ptr<Child>> children_;
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<Cdp> cdp_;
  std::unique_ptr<Page> page_;
};

std::string request(const std::string& id, const std::string& path, const std::string& body) {
  std::string out = R"({"request":{"id":)" + JsString(id) + R"(,"verb":"POST","port":"$RESOURCE",)";
  return out + R"("path":)" + JsString(path) + R"(,"body":)" + body + "}}";
}

std::size_t countLines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// One session seen through the page: the activities' rows with their statuses and the figures,
// hostile ids, paths and bodies shown as plain text, the detail of one, the replay of another
// (its answer in the pane and its own row, tagged, by the event stream), a slow activity's row
// and open detail brought up to date when its answer comes, the session token nowhere, an
// edited replay shown beside its answer, and the session saved as a recording file.
TEST_F(BrowserE2eTest, ThePageShowsTheSessionAndReplaysAnActivity) {
  const std::string xssId = kScript;
  const std::string xssPath = std::string("/orders/") + kImg;
  const std::string xssBody = "{\"a\":" + JsString(kScript) + ",\"b\":" + JsString(kImg) + "}";

  const int resource = startTool({DRAMLET_SAMPLE_RESOURCE_BIN}, "resource");
  ASSERT_NE(resource, 0);
  {
    std::ofstream scenario(dir_ + "/scenario.jsonl");
    scenario << request("ok-1", "/orders", R"({"item":"tea"})") << "\n"
             << request("missing-1", "/status/404", "{}") << "\n"
             << request(xssId, xssPath, xssBody) << "\n"
             << request("slow-1", "/slow/" + std::to_string(kSlowMs) + "/orders", "{}") << "\n"
             << R"({"wait_answers":3,"timeout_ms":20000})"
             << "\n"
             << R"({"sleep_ms":120000})"
             << "\n";
  }
  const int simulator =
      startTool({DRAMLET_SIMULATOR_BIN, "--ca-dir", dir_ + "/ca", "--scenario",
                 dir_ + "/scenario.jsonl", "--resource-port", std::to_string(resource)},
                "simulator");
  ASSERT_NE(simulator, 0);
  Child& sim = *children_.back();

  Child& client =
      start({DRAMLET_BINARY, "--simulator", "wss://127.0.0.1:" + std::to_string(simulator),
             "--token", kToken, "--inspect", "127.0.0.1:0"},
            {{"SSL_CERT_FILE", dir_ + "/ca/ca.pem"}});
  std::string url;
  pumpUntil(
      [&] {
        std::istringstream in(client.err());
        for (std::string line; std::getline(in, line);) {
          const std::size_t at = line.find("\tinspector listening\t");
          if (at == std::string::npos) continue;
          auto fields = json::ReadValue(line.substr(line.find('{', at)));
          if (fields.ok()) url = StringOf(Member(*fields, "address"));
        }
        return !url.empty() || !client.running();
      },
      15s);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << client.err();
  // The fast activities' answers first: the simulator records each.
  ASSERT_TRUE(pumpUntil([&] { return countLines(sim.out(), R"({"answer":)") == 3; }, 15s))
      << sim.out() << client.err();

  auto browser = Browser::Start(kChromium, {}, left(20s));
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  browser_ = std::move(browser).value();
  auto cdp = Cdp::Connect(browser_->DevToolsUrl(), left(10s));
  ASSERT_TRUE(cdp.ok()) << cdp.error().Text() << "\n" << browser_->Output();
  cdp_ = std::move(cdp).value();
  auto page = cdp_->OpenPage(url, left(15s));
  ASSERT_TRUE(page.ok()) << page.error().Text();
  page_ = std::move(page).value();

  // --- The rows, by the event stream.
  auto ready = page_->WaitFor(
      "(() => { const r = document.querySelectorAll('#activities tbody tr[data-seq]');"
      "  return r.length === 4 &&"
      "    [...r].filter((e) => e.dataset.state === 'answered').length === 3; })()",
      left(10s));
  ASSERT_TRUE(ready.ok()) << ready.error().Text() << "\n" << rowsText();
  std::map<std::string, Row> byId;
  for (const Row& r : rows()) byId[r.id] = r;
  ASSERT_EQ(byId.size(), 4u);
  EXPECT_EQ(byId["ok-1"].status, "200");
  EXPECT_EQ(byId["ok-1"].path, "/orders");
  EXPECT_EQ(byId["missing-1"].status, "404");
  EXPECT_EQ(byId["missing-1"].path, "/status/404");
  ASSERT_EQ(byId.count(xssId), 1u) << "the id is not shown as the text it is";
  EXPECT_EQ(byId[xssId].path, xssPath);
  EXPECT_EQ(byId[xssId].status, "200");
  ASSERT_EQ(byId["slow-1"].state, "running") << "the page opened too late to see it run";
  EXPECT_EQ(byId["slow-1"].status, "…");
  for (const auto& [id, r] : byId) EXPECT_EQ(r.note, "") << id;

  EXPECT_EQ(text("#simulator"), "127.0.0.1:" + std::to_string(simulator));
  auto live = page_->WaitFor(
      "document.querySelector('#conn').dataset.state === 'live' &&"
      " document.querySelector('#answered').textContent === '3' &&"
      " document.querySelector('#inflight').textContent === '1'",
      left(5s));
  EXPECT_TRUE(live.ok()) << live.error().Text();
  expectNoInjectedMarkup("with the rows");

  // --- The hostile activity's detail: its bodies as text.
  ASSERT_TRUE(page_->Click("#activities tbody tr[data-seq=\"" + byId[xssId].seq + "\"]").ok());
  auto detail = page_->WaitFor(
      "!document.querySelector('#detail').hidden &&"
      " document.querySelector('#detail-response pre')?.textContent",
      left(10s));
  ASSERT_TRUE(detail.ok()) << detail.error().Text();
  const std::string answerBody = StringOf(&*detail);
  EXPECT_NE(answerBody.find(kScript), std::string::npos) << answerBody;
  EXPECT_NE(answerBody.find("<img src=x onerror=alert(1)>"), std::string::npos) << answerBody;
  EXPECT_NE(text("#detail-title").find(xssPath), std::string::npos) << text("#detail-title");
  EXPECT_NE(text("#detail-request").find("POST /orders/%22%3E%3Cimg"), std::string::npos)
      << text("#detail-request");
  expectNoInjectedMarkup("with the detail open");

  // --- Replay of the 404: its answer in the pane, its own row in the table.
  const std::string missingSeq = byId["missing-1"].seq;
  ASSERT_TRUE(page_->Click("#activities tbody tr[data-seq=\"" + missingSeq + "\"]").ok());
  auto opened = page_->WaitFor(
      "document.querySelector('#detail-title').textContent.startsWith('#" + missingSeq +
          " POST /status/404') && document.querySelector('#detail-response pre')",
      left(10s));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  ASSERT_TRUE(page_->Click("#replay").ok());
  auto replayed = page_->WaitFor(
      "(() => { const s = document.querySelector("
      "  '#replay-result [data-side=replay] [data-col=status]')?.textContent;"
      "  return s && s !== '…' && s; })()",
      left(10s));
  ASSERT_TRUE(replayed.ok()) << replayed.error().Text() << "\n" << text("#replay-result");
  EXPECT_EQ(StringOf(&*replayed), "404");
  EXPECT_EQ(text("#replay-result [data-side=recorded] [data-col=recorded-status]"), "404");
  // The server's verdict, by the comparison of --replay.
  EXPECT_EQ(text("#replay-result .verdict[data-verdict=same]"), "same as recorded");

  auto tagged = page_->WaitFor(
      "document.querySelectorAll('#activities tbody tr[data-seq]').length === 5 &&"
      " [...document.querySelectorAll('#activities tbody td[data-col=note]')]"
      "   .some((td) => td.textContent.includes('replay'))",
      left(10s));
  ASSERT_TRUE(tagged.ok()) << tagged.error().Text() << "\n" << rowsText();
  const std::vector<Row> after = rows();
  ASSERT_EQ(after.size(), 5u);
  const Row& replay = after.front();  // newest first
  EXPECT_EQ(replay.note, "replay of #" + missingSeq);
  EXPECT_EQ(replay.id, "missing-1");
  EXPECT_EQ(replay.path, "/status/404");
  EXPECT_EQ(replay.status, "404");
  EXPECT_EQ(replay.state, "answered");
  EXPECT_GT(std::stoll(replay.seq), std::stoll(missingSeq));

  // --- The slow activity, opened while it runs: row and pane change when its answer comes.
  const std::string slowSeq = byId["slow-1"].seq;
  ASSERT_TRUE(page_->Click("#activities tbody tr[data-seq=\"" + slowSeq + "\"]").ok());
  auto waiting =
      page_->WaitFor("document.querySelector('#detail-title').textContent.startsWith('#" + slowSeq +
                         " ') &&"
                         " document.querySelector('#detail-response').textContent",
                     left(5s));
  ASSERT_TRUE(waiting.ok()) << waiting.error().Text();
  ASSERT_NE(StringOf(&*waiting).find("waiting for the answer"), std::string::npos)
      << StringOf(&*waiting) << " (the page opened too late to see it run)";
  EXPECT_EQ(text("#replay-result"), "") << "another activity's replay shows";
  auto answered = page_->WaitFor(
      "(() => { const tr = document.querySelector('#activities tbody tr[data-seq=\"" + slowSeq +
          "\"]'); const d = document.querySelector('#detail-response');"
          "  return tr.dataset.state === 'answered' && d.querySelector('pre') && {"
          "    row: tr.querySelector('td[data-col=status]').textContent,"
          "    pane: d.querySelector('.kv b').textContent,"
          "    echoed: d.querySelector('pre').textContent.includes('/slow/') }; })()",
      left(std::chrono::milliseconds(kSlowMs) + 5s));
  ASSERT_TRUE(answered.ok()) << answered.error().Text() << "\n" << rowsText();
  EXPECT_EQ(ToJson(*answered), R"({"echoed":true,"pane":"200","row":"200"})");
  // The replay is no activity of the session's: the figures leave it out.
  auto figures = page_->WaitFor(
      "document.querySelector('#answered').textContent === '4' &&"
      " document.querySelector('#inflight').textContent === '0'",
      left(5s));
  EXPECT_TRUE(figures.ok()) << figures.error().Text() << "\n" << text("header");

  // --- Nothing on the page holds the session token, whatever is open.
  auto html = eval("document.documentElement.outerHTML");
  ASSERT_TRUE(html.ok()) << html.error().Text();
  EXPECT_EQ(StringOf(&*html).find(kToken), std::string::npos);
  EXPECT_NE(StringOf(&*html).find("replay of #" + missingSeq), std::string::npos);

  // A replay goes to the resource alone: no answer to the simulator, no activity records.
  pumpUntil([&] { return countLines(sim.out(), R"({"answer":)") == 4; }, 5s);
  pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(countLines(sim.out(), R"({"answer":)"), 4u) << sim.out();
  EXPECT_EQ(countLines(client.err(), "\trunning activity\t"), 4u) << client.err();
  EXPECT_TRUE(client.running()) << client.err();

  // --- An edited replay: another path and body, the request that went out beside its answer.
  const std::string okSeq = byId["ok-1"].seq;
  ASSERT_TRUE(page_->Click("#activities tbody tr[data-seq=\"" + okSeq + "\"]").ok());
  auto okOpen =
      page_->WaitFor("document.querySelector('#detail-title').textContent.startsWith('#" + okSeq +
                         " POST /orders') && document.querySelector('#detail-request pre')",
                     left(10s));
  ASSERT_TRUE(okOpen.ok()) << okOpen.error().Text();
  ASSERT_TRUE(page_->Click("#edit").ok());
  auto form = eval(
      "(() => { const p = document.querySelector('#edit-path'), b = "
      "document.querySelector('#edit-body');"
      "  const was = { path: p.value, body: JSON.parse(b.value) };"
      "  p.value = '/orders/edited'; b.value = '{\"item\": \"milk\"';"
      "  document.querySelector('#edit-send').click(); return was; })()");
  ASSERT_TRUE(form.ok()) << form.error().Text();
  EXPECT_EQ(ToJson(*form), R"({"body":{"item":"tea"},"path":"/orders"})");
  // A body that is no JSON is refused: the form stays open with the text typed and the reason.
  auto refusedEdit = page_->WaitFor(
      "(() => { const e = document.querySelector('#edit-error');"
      "  return !e.hidden && { error: e.textContent,"
      "    open: !document.querySelector('#replay-edit').hidden,"
      "    body: document.querySelector('#edit-body').value,"
      "    path: document.querySelector('#edit-path').value }; })()",
      left(10s));
  ASSERT_TRUE(refusedEdit.ok()) << refusedEdit.error().Text();
  EXPECT_EQ(ToJson(*refusedEdit),
            R"({"body":"{\"item\": \"milk\"","error":"replay refused: 400 Bad Request — )"
            R"(edited body: unexpected end of JSON input","open":true,"path":"/orders/edited"})");
  auto fixed = eval(
      "(() => { const b = document.querySelector('#edit-body'); b.value += '}';"
      "  document.querySelector('#edit-send').click(); return b.value; })()");
  ASSERT_TRUE(fixed.ok()) << fixed.error().Text();
  auto edited = page_->WaitFor(
      "(() => { const s = document.querySelector('#replay-result [data-side=replay]');"
      "  const st = s?.querySelector('[data-col=status]')?.textContent;"
      "  const bodies = s ? s.querySelectorAll('pre.body') : [];"
      "  return st && st !== '…' && { status: st,"
      "    head: s.querySelector('h4').textContent.replace(/#\\d+/, '#N'),"
      "    line: s.querySelector('[data-side=request] pre.line').textContent,"
      "    sent: JSON.parse(bodies[0].textContent),"
      "    echoed: JSON.parse(bodies[1].textContent) }; })()",
      left(10s));
  ASSERT_TRUE(edited.ok()) << edited.error().Text() << "\n" << text("#replay-result");
  EXPECT_EQ(StringOf(Member(*edited, "status")), "200");
  EXPECT_EQ(StringOf(Member(*edited, "head")), "edited replay #N open");
  EXPECT_EQ(StringOf(Member(*edited, "line")), "POST /orders/edited HTTP/1.1");
  EXPECT_EQ(ToJson(*Member(*edited, "sent")), R"({"item":"milk"})");
  const json::Value* echoed = Member(*edited, "echoed");
  ASSERT_NE(echoed, nullptr);
  EXPECT_EQ(StringOf(Member(*echoed, "path")), "/orders/edited");
  EXPECT_EQ(ToJson(*Member(*echoed, "body")), R"({"item":"milk"})");
  // Tagged as edited, with what changed, the verdict telling where the answer differs.
  auto editedTags = eval(
      "(() => { const r = document.querySelector('#replay-result');"
      "  return { changes: r.querySelector('.changes').textContent,"
      "    verdict: r.querySelector('.verdict').dataset.verdict,"
      "    where: r.querySelector('.verdict').textContent.replace(/:.*/, ''),"
      "    form: document.querySelector('#replay-edit').hidden }; })()");
  ASSERT_TRUE(editedTags.ok()) << editedTags.error().Text();
  EXPECT_EQ(ToJson(*editedTags),
            R"({"changes":"changed: path /orders → /orders/edited, body","form":true,)"
            R"("verdict":"different","where":"different at /body/item"})");
  auto editedRow = page_->WaitFor(
      "[...document.querySelectorAll('#activities tbody td[data-col=note]')]"
      "  .some((td) => td.textContent === 'edited replay of #" +
          okSeq + "')",
      left(10s));
  EXPECT_TRUE(editedRow.ok()) << editedRow.error().Text() << "\n" << rowsText();

  // --- The rows saved as a recording: the four activities the simulator asked for, the two
  // replays left out; then one row chosen alone.
  const std::string saved = dir_ + "/downloads";
  std::filesystem::create_directories(saved);
  auto allowed = cdp_->Call("Browser.setDownloadBehavior",
                            json::Object{{"behavior", "allow"}, {"downloadPath", saved}});
  ASSERT_TRUE(allowed.ok()) << allowed.error().Text();
  // The one file in the folder once the browser has finished writing it, or "" after 10 s.
  const auto downloaded = [&] {
    std::string name;
    pumpUntil(
        [&] {
          name.clear();
          for (const auto& f : std::filesystem::directory_iterator(saved)) {
            if (f.path().extension() != ".jsonl" || !name.empty()) return false;
            name = f.path().string();
          }
          return !name.empty();
        },
        10s);
    return name;
  };
  ASSERT_TRUE(page_->Click("#download").ok());
  std::string file = downloaded();
  ASSERT_NE(file, "") << text("#download-note");
  EXPECT_TRUE(file.starts_with(saved + "/dramlet-session-")) << file;
  auto all = dramlet::record::ReadRecording(file);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(all->header.simulator, "127.0.0.1:" + std::to_string(simulator));
  EXPECT_TRUE(all->skipped.empty());
  std::vector<std::string> ids;
  for (const auto& e : all->entries) {
    ids.push_back(StringOf(Member(json::ReadValue(e.request).value(), "id")));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{xssId, "missing-1", "ok-1", "slow-1"}));
  auto note = page_->WaitFor(
      "document.querySelector('#download-note').textContent.startsWith('saved') &&"
      " document.querySelector('#download-note').textContent",
      left(5s));
  ASSERT_TRUE(note.ok()) << note.error().Text();
  EXPECT_EQ(StringOf(&*note), "saved 4 in " + file.substr(saved.size() + 1) +
                                  " (2 left out: replays, running, or bodies no longer kept)");

  auto chosen =
      eval("(() => { document.querySelector('#activities tbody tr[data-seq=\"" + okSeq +
           "\"]').dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));"
           "  return document.querySelector('#download').textContent; })()");
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ(StringOf(&*chosen), "Download 1 chosen");
  // The same name again: the browser would write over the first file, so it goes first.
  std::filesystem::remove(file);
  ASSERT_TRUE(page_->Click("#download").ok());
  file = downloaded();
  ASSERT_NE(file, "") << text("#download-note");
  auto one = dramlet::record::ReadRecording(file);
  ASSERT_TRUE(one.ok()) << one.error().Text();
  ASSERT_EQ(one->entries.size(), 1u);
  EXPECT_EQ(one->entries[0].request.find(R"("id":"ok-1")") != std::string::npos, true)
      << one->entries[0].request;
  EXPECT_EQ(one->entries[0].answer.find(R"("statusCode":200)") != std::string::npos, true)
      << one->entries[0].answer;
}

}  // namespace
