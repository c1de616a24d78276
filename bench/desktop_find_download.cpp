// The find bar's page library over a conversation of 2,000 messages (about 1 MB of text) in
// WebKitGTK, beside an indexOf loop over the same flat text in the same page; and a 100 MB
// attachment saved through the agent view's download path (the engine writing into a private
// folder, then the move into place) beside curl -o from the same fake. Run inside xvfb-run and
// dbus-run-session; docs/performance.md gives the command.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "desktop/core/download_files.hpp"
#include "desktop/core/find_script.hpp"
#include "fakes/fake_agent.hpp"

namespace {

using keltomac::testing::FakeAgent;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 2000;
// 104,857,600 bytes. Both download paths compare the saved file's size with this, so a short file
// ends the run instead of counting as a fast one.
constexpr size_t kAttachmentBytes = 100u << 20;
// An odd count, so the median is a measured value: the third of five after sorting.
constexpr int kRuns = 5;

std::string conversationPage() {
  std::string body;
  for (int i = 0; i < kMessages; ++i) {
    // Filler is added in whole sentences until the text reaches 500 characters, so message 0 grows
    // from 31 to 551.
    std::string text = fmt::format("Message {} of the conversation. ", i);
    while (text.size() < 500) text += "Some words that an agent would write back, with a detail or two. ";
    // Hits messages 7, 47 and so on up to 1967: 50 matches, well under the yardstick loop's limit
    // of 2000.
    if (i % 40 == 7) text += "the needle is here. ";
    body += "<div class=\"msg\"><p>" + text + "</p></div>\n";
  }
  return "<!doctype html><html><body><div id=\"chatBody\">" + body + "</div></body></html>";
}

// Takes a copy, so sorting leaves the caller's run order alone. An empty list gives -1, and an
// even count gives the upper middle value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// State shared with the WebKit callbacks. Each wait runs the one loop and a callback quits it, so
// only one operation may be pending at a time.
struct Bench {
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  std::string text;  // the last script answer
};

// Runs script in the page and waits for its answer (a text).
std::string evaluate(Bench& b, const std::string& script) {
  // The call only starts the script. The nested loop run below holds this function until the
  // callback has stored the answer, which also keeps the reference to b valid for the callback.
  webkit_web_view_evaluate_javascript(
      b.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* bench = static_cast<Bench*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
        bench->text = v != nullptr && jsc_value_is_string(v) ? jsc_value_to_string(v) : std::string("error");
        // An engine error replaces the plain "error" text set above, so its message reaches the
        // caller.
        if (err != nullptr) bench->text = std::string("error: ") + err->message;
        g_clear_error(&err);
        if (v != nullptr) g_object_unref(v);
        // Quits last, once the text is in place for evaluate to return.
        g_main_loop_quit(bench->loop);
      },
      &b);
  g_main_loop_run(b.loop);
  return b.text;
}

// Must follow webkit_web_view_load_uri directly. Connecting after the load was asked for loses
// nothing, because load events arrive through the main loop, which does not turn between the two
// calls.
void waitLoaded(Bench& b) {
  gulong id = g_signal_connect(b.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                 if (e == WEBKIT_LOAD_FINISHED) g_main_loop_quit(static_cast<Bench*>(d)->loop);
                               }),
                               &b);
  g_main_loop_run(b.loop);
  // Without this, handlers would pile up over the runs, and a later load could quit a loop that
  // waits for something else.
  g_signal_handler_disconnect(b.view, id);
}

// In-page milliseconds of the library's search and of a bare indexOf loop over the flat text.
void findFigures(Bench& b, const std::string& url) {
  std::vector<double> first, next, roundFirst, roundNext, bare;
  for (int run = 0; run < kRuns; ++run) {
    webkit_web_view_load_uri(b.view, url.c_str());  // a fresh page: the library installs again
    waitLoaded(b);
    // The library's script, timed inside the page and as a round trip from the app.
    auto timed = [&](int step) {
      // findScript is embedded as an expression whose value is JSON text. The page's clock
      // therefore covers the search and the parsing of its result, but not the trip between
      // processes.
      std::string s = "(function(){var t0=performance.now();var r=JSON.parse(" +
                      keltomac::findScript("needle", "#chatBody", step) +
                      ");return JSON.stringify({ms:performance.now()-t0,count:r.count});})()";
      auto t0 = Clock::now();
      // Parsing with exceptions off turns an "error" answer into a value that is no object, so the
      // in-page figure becomes -1 instead of the program throwing.
      auto answer = nlohmann::json::parse(evaluate(b, s), nullptr, false);
      // Taken after the answer is parsed, so the round trip includes the app's side of the JSON
      // work.
      double round = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      return std::make_pair(answer.is_object() ? answer.value("ms", -1.0) : -1.0, round);
    };
    // Order matters: step 0 comes first on the fresh page and carries the installing, and step 1
    // then runs with the library already there.
    auto [f, rf] = timed(0);
    auto [n, rn] = timed(1);
    first.push_back(f);
    roundFirst.push_back(rf);
    next.push_back(n);
    roundNext.push_back(rn);
    // The yardstick: the same flat text made once, then only the search (20 times, as the
    // page's clock is coarse).
    auto yard = nlohmann::json::parse(
        evaluate(b, "(function(){var t=document.getElementById('chatBody').innerText.toLowerCase();"
                    "var t0=performance.now(),n=0;for(var k=0;k<20;k++){n=0;for(var at=t.indexOf('needle');at>=0&&n<2000;"
                    "at=t.indexOf('needle',at+6))n++;}return JSON.stringify({ms:(performance.now()-t0)/20,count:n,"
                    "bytes:t.length});})()"),
        nullptr, false);
    // Already the time of one search, as the script divides its total by 20.
    bare.push_back(yard.is_object() ? yard.value("ms", -1.0) : -1.0);
    // The page is the same in each run, so its size and match count are printed once.
    if (run == 0) {
      std::cout << fmt::format("page: {} messages, {} characters of text, {} matches\n", kMessages,
                               yard.value("bytes", 0), yard.value("count", 0));
    }
  }
  std::cout << fmt::format("find, first run(step:0): {:.1f} ms in the page, {:.1f} ms round trip\n", median(first),
                           median(roundFirst));
  std::cout << fmt::format("find, a next step: {:.1f} ms in the page, {:.1f} ms round trip\n", median(next),
                           median(roundNext));
  std::cout << fmt::format("indexOf loop over the flat text: {:.2f} ms\n", median(bare));
}

// Lives on the stack of saveThroughWebView and is shared by the three signal handlers. It stays
// valid because that function waits in the loop until the finished handler quits it.
struct Download {
  Bench* bench;
  std::string folder, temporary, destination;
  bool done = false;
  std::string error;
};

// The agent view's way: the engine writes into a private folder, the finished file is moved.
double saveThroughWebView(Bench& b, const std::string& url, const std::string& destination) {
  Download d{&b, "", "", destination, false, ""};
  auto t0 = Clock::now();
  WebKitDownload* download = webkit_web_view_download_uri(b.view, url.c_str());
  // Returning TRUE tells WebKit that the destination is settled here, on the failure branch too.
  g_signal_connect(download, "decide-destination", G_CALLBACK(+[](WebKitDownload* dl, char*, gpointer data) -> gboolean {
                     auto* d = static_cast<Download*>(data);
                     auto dir = keltomac::makePrivateFolder(keltomac::kDownloadFolderPrefix);
                     if (!dir) {
                       d->error = dir.error().text();
                       // Cancelling still brings the failed and finished signals, so the waiting
                       // loop ends.
                       webkit_download_cancel(dl);
                       return TRUE;
                     }
                     d->folder = *dir;
                     d->temporary = *dir + "/download";
                     webkit_download_set_destination(dl, d->temporary.c_str());
                     return TRUE;
                   }),
                   &d);
  // Only records the message. WebKitGTK emits finished after failed, and quitting is left to that
  // handler so the loop is quit once.
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* e, gpointer data) {
                     static_cast<Download*>(data)->error = e->message;
                   }),
                   &d);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                     auto* d = static_cast<Download*>(data);
                     // A failed or cancelled download must not be moved to the destination.
                     if (d->error.empty()) {
                       if (auto st = keltomac::moveIntoPlace(d->temporary, d->destination); !st) d->error = st.error().text();
                     }
                     keltomac::removeFolder(d->folder);
                     d->done = true;
                     g_main_loop_quit(d->bench->loop);
                   }),
                   &d);
  g_main_loop_run(b.loop);
  // The span covers the move and the folder's removal as well as the transfer, since both happen
  // before the loop quits.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  g_object_unref(download);
  // The size is looked up only when no error was recorded.
  if (!d.error.empty() || std::filesystem::file_size(destination) != kAttachmentBytes) {
    std::cerr << "download failed: " << d.error << "\n";
    std::exit(1);
  }
  return ms;
}

// The time includes starting the curl process, not just the transfer.
double saveWithCurl(const std::string& url, const std::string& destination) {
  kelto::CommandOptions opts;
  opts.process.argv = {"curl", "-s", "-o", destination, url};
  auto t0 = Clock::now();
  auto r = kelto::runCommand(kelto::Context::background(), opts);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // curl without -f exits with 0 even on an HTTP error page, so the size check is what catches a
  // wrong answer.
  if (!r || !r->status.success() || std::filesystem::file_size(destination) != kAttachmentBytes) {
    std::cerr << "curl failed\n";
    std::exit(1);
  }
  return ms;
}

void downloadFigures(Bench& b, const std::string& url) {
  std::string dir = std::filesystem::temp_directory_path().string() + fmt::format("/desktop-download-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  std::vector<double> view, curl;
  // The two ways alternate, so a slow spell of the machine is likelier to touch both.
  for (int run = 0; run < kRuns; ++run) {
    view.push_back(saveThroughWebView(b, url, dir + "/view.bin"));
    curl.push_back(saveWithCurl(url, dir + "/curl.bin"));
  }
  std::filesystem::remove_all(dir);
  double mb = static_cast<double>(kAttachmentBytes) / (1 << 20);
  double v = median(view), c = median(curl);
  // v is in milliseconds: 100 MB in 250 ms is 100 / 0.25 = 400 MB/s.
  std::cout << fmt::format("100 MB attachment through the web view's download path: {:.0f} ms ({:.0f} MB/s)\n", v,
                           mb / (v / 1000));
  std::cout << fmt::format("curl -o from the same fake: {:.0f} ms ({:.0f} MB/s)\n", c, mb / (c / 1000));
  // Throughput is the inverse of time, hence curl's time on top: 200 ms for curl and 250 ms for
  // the view give 80%.
  std::cout << fmt::format("throughput: {:.0f}% of curl's\n", 100 * c / v);
}

}  // namespace

int main() {
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  fake.setRoute("/ui/conversation", {200, {{"Content-Type", "text/html; charset=utf-8"}}, conversationPage()});
  fake.setRoute("/ui/api/session-files",
                {200,
                 {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=big.bin"}},
                 std::string(kAttachmentBytes, 'k')});
  // GTK has to be initialised before the first widget is made.
  gtk_init();
  Bench b;
  b.loop = g_main_loop_new(nullptr, FALSE);
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 900);
  b.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // The window now owns the view, so b.view is a borrowed pointer that ends with
  // gtk_window_destroy below.
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(b.view));
  gtk_window_present(GTK_WINDOW(window));
  findFigures(b, fake.base(false) + "/ui/conversation");
  downloadFigures(b, fake.base(false) + "/ui/api/session-files?path=big.bin&action=download");
  gtk_window_destroy(GTK_WINDOW(window));
  g_main_loop_unref(b.loop);
  return 0;
}
