// The page in a real browser: headless Chromium opens it from disk, takes a
// screenshot, and must log nothing on its console.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "report/storagereport.h"
#include "report/storagetree.h"
#include "report_fleet_days.h"
#include "report_test_support.h"
#include "testutil.h"

namespace {

using testutil::readFile;
using testutil::TempDir;

// Tries the directories of PATH in order and returns the first candidate the process may execute.
// An unset PATH reads as an empty list, so the result is then the empty string, which the tests
// take as the sign to skip.
std::string findOnPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH stands for the current directory, so "::" makes the candidate
        // "./chromium".
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// decodePng appends the pixels row by row from the top, so pixel (x, y) is pixels[y * width + x].
// It must be given a fresh Image, or the new pixels land behind the old ones.
struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB
};

// Four bytes must be readable from at; the callers check that. The cast to unsigned char keeps a
// byte of 0x80 or more from being sign-extended into the higher bytes. The bytes 00 00 03 E8 give
// 1000.
uint32_t bigEndian32(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Picks the neighbour nearest to a + b - c, with ties going to a, then b, then c, as the PNG
// format demands; another order would decode some rows wrongly. For a = 10, b = 20, c = 15 the
// estimate is 15, the distances are 5, 5 and 0, and the result is c.
int paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Decodes an 8-bit RGB or RGBA PNG, not interlaced (what Chromium writes).
bool decodePng(const std::string& png, Image* image, std::string* why) {
    // The comma operator stores the reason and then returns false, here and in the other early
    // returns.
    if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return *why = "no PNG signature", false;
    std::string idat;
    int depth = 0, colour = 0, interlace = 0;
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of checksum, so 12 bytes besides the
    // data. The loop stops when fewer than 12 are left.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = bigEndian32(png, at);
        std::string type = png.substr(at + 4, 4);
        if (at + 12 + length > png.size()) return *why = "truncated chunk", false;
        if (type == "IHDR") {
            // The data starts 8 bytes into the chunk: width at 8, height at 12, bit depth at 16,
            // colour type at 17 and, after two bytes not needed here, the interlace method at 20.
            image->width = static_cast<int>(bigEndian32(png, at + 8));
            image->height = static_cast<int>(bigEndian32(png, at + 12));
            depth = static_cast<unsigned char>(png[at + 16]);
            colour = static_cast<unsigned char>(png[at + 17]);
            interlace = static_cast<unsigned char>(png[at + 20]);
        } else if (type == "IDAT") {
            // The IDAT chunks are pieces of one zlib stream and can be inflated only once joined
            // in file order.
            idat.append(png, at + 8, length);
        }
        at += 12 + length;
    }
    // Colour type 2 is RGB and 6 is RGBA. A file without an IHDR chunk ends here too, because
    // depth is still 0.
    if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) return *why = "unexpected PNG format", false;
    const size_t channels = colour == 6 ? 4 : 3;
    const size_t stride = channels * static_cast<size_t>(image->width);
    // Each row is stored with one filter byte in front, hence stride + 1. An RGB image of 1000 by
    // 1500 needs 3001 * 1500 = 4501500 bytes.
    std::string raw((stride + 1) * static_cast<size_t>(image->height), '\0');
    uLongf rawLength = raw.size();
    // uncompress sets rawLength to the bytes it produced, so data too short for the stated size is
    // refused as well as data that is damaged or too long.
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLength, reinterpret_cast<const Bytef*>(idat.data()),
                   idat.size()) != Z_OK || rawLength != raw.size())
        return *why = "cannot inflate the image data", false;
    // The row above the first one counts as all zeros, which is what previous holds at the start.
    std::vector<unsigned char> previous(stride, 0), row(stride);
    for (int y = 0; y < image->height; ++y) {
        const unsigned char* line = reinterpret_cast<const unsigned char*>(raw.data()) + y * (stride + 1);
        int filter = line[0];
        for (size_t x = 0; x < stride; ++x) {
            // a is the same channel one pixel to the left, b the byte above, c the one above and
            // to the left; left of the first pixel both a and c are 0. a comes from the decoded
            // row, so the bytes must be worked through from left to right.
            int a = x >= channels ? row[x - channels] : 0, b = previous[x], c = x >= channels ? previous[x - channels] : 0;
            int predictor = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth(a, b, c) : 0;
            // The cast keeps the sum modulo 256, as the filters require: 200 + 100 gives 44.
            row[x] = static_cast<unsigned char>(line[1 + x] + predictor);
        }
        for (int x = 0; x < image->width; ++x) {
            const unsigned char* p = &row[static_cast<size_t>(x) * channels];
            image->pixels.push_back(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
        }
        previous = row;
    }
    return true;
}

struct BrowserRun {
    testutil::ProcessResult process;
    std::vector<std::string> consoleLines;
};

// Runs Chromium headless on a page from disk with the extra arguments
// (--screenshot=..., --dump-dom).
BrowserRun browse(const std::string& chromium, const TempDir& dir, const std::string& page,
                  const std::vector<std::string>& extra) {
    // Static, so the count goes on from test to test within the process.
    static int runs = 0;
    std::string profile = dir / ("profile-" + std::to_string(++runs));  // a new, empty one each time
    // The logging switch sends console messages to stderr, where the loop below looks for them.
    std::vector<std::string> argv = {chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile, "--enable-logging=stderr",
                                     "--v=0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Chromium refuses to start as root while its sandbox is on.
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("file://" + page);
    testutil::RunOptions options;
    options.timeoutSeconds = 90;
    options.env = {{"HOME", dir.path()}};
    BrowserRun run;
    run.process = testutil::runProcess(argv, options);
    std::stringstream err(run.process.err);
    std::string line;
    // Every console message (script errors, SVG attribute errors) is logged so.
    while (std::getline(err, line))
        if (line.find(":CONSOLE") != std::string::npos) run.consoleLines.push_back(line);
    return run;
}

// Opens a page from disk and writes its screenshot to png.
BrowserRun screenshot(const std::string& chromium, const TempDir& dir, const std::string& page, const std::string& png,
                      int width = 1000, int height = 1500) {
    return browse(chromium, dir, page,
                  {"--window-size=" + std::to_string(width) + "," + std::to_string(height), "--screenshot=" + png});
}

// What SCRIPT measures of PAGE shown WIDTH pixels wide, read in the browser:
// a frame of that width around the page (headless windows are at least 500
// pixels wide; a frame can be narrower) runs SCRIPT on load, with d the page's
// document and w its width, and SCRIPT pushes its findings as strings onto
// out; they are written into the frame page's DOM and read back in order.
// Nothing when the browser wrote no findings (a test failure).
std::optional<std::vector<std::string>> measuredInFrame(const std::string& chromium, const TempDir& dir,
                                                        const std::string& page, int width, const std::string& script) {
    static int frames = 0;
    const std::string frame = dir / ("frame-" + std::to_string(++frames) + ".html");
    testutil::writeFile(frame, "<!DOCTYPE html><html><body style=\"margin:0\"><iframe src=\"file://" + page +
                                   "\" style=\"border:0;width:" + std::to_string(width) +
                                   "px;height:900px\" onload=\"var d=this.contentDocument,"
                                   "w=d.documentElement.clientWidth,out=[];" + script +
                                   ";document.body.setAttribute('data-out',out.map(encodeURIComponent).join(','))\">"
                                   "</iframe></body></html>");
    BrowserRun run = browse(chromium, dir, frame,
                            {"--window-size=" + std::to_string(std::max(600, width + 40)) + ",900",
                             "--allow-file-access-from-files", "--dump-dom"});
    EXPECT_EQ(run.process.exitStatus, 0) << run.process.err;
    const std::string mark = "data-out=\"";
    size_t at = run.process.out.find(mark);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no findings in " << run.process.out.substr(0, 2000);
        return std::nullopt;
    }
    const std::string encoded =
        run.process.out.substr(at + mark.size(), run.process.out.find('"', at + mark.size()) - at - mark.size());
    std::vector<std::string> found;
    if (encoded.empty()) return found;
    found.emplace_back();
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == ',') {
            found.emplace_back();
        } else if (encoded[i] == '%' && i + 2 < encoded.size()) {
            found.back() += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            found.back() += encoded[i];
        }
    }
    return found;
}

// The page's scroll width and client width when shown WIDTH pixels wide,
// read in the browser.
std::pair<int, int> scrollAndClientWidth(const std::string& chromium, const TempDir& dir, const std::string& page,
                                         int width) {
    auto widths = measuredInFrame(chromium, dir, page, width,
                                  "out.push(String(d.documentElement.scrollWidth),String(w))");
    if (!widths || widths->size() != 2) return {-1, -1};
    return {std::stoi((*widths)[0]), std::stoi((*widths)[1])};
}

// Not blank: text, grid and lines in many colours over the white page.
void expectDrawn(const std::string& png, int width, int height) {
    Image image;
    std::string why;
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(decodePng(readFile(png), &image, &why)) << why;
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    size_t nonWhite = 0;
    std::set<uint32_t> colours;
    for (uint32_t p : image.pixels) {
        if (p != 0xFFFFFF) ++nonWhite;
        colours.insert(p);
    }
    // More than 2 % of the pixels: for 1000 by 1500 that is over 30000.
    EXPECT_GT(nonWhite, image.pixels.size() / 50);
    EXPECT_GT(colours.size(), 50u);
}

TEST(ReportBrowserTest, ChromiumDrawsThePageWithoutConsoleErrors) {
    const std::string chromium = findOnPath("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium not found on PATH; the browser test is skipped";
    TempDir dir;
    auto generated = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", "4", "--disks", "2", "--interfaces", "2",
                                           "--period", "60", "--starts", "2", dir / "day.qlf"});
    ASSERT_EQ(generated.exitStatus, 0) << generated.err;
    auto report = testutil::runProcess({QUARL_REPORT_BINARY, "--html", dir / "page.html", dir / "day.qlf"});
    ASSERT_EQ(report.exitStatus, 0) << report.err;

    // The console check must see errors when there are some.
    testutil::writeFile(dir / "probe.html",
                        "<!DOCTYPE html><html><body><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" "
                        "height=\"9\"><path d=\"M0 0 Lx\"/></svg><script>console.error('probe')</script></body></html>");
    // The probe page has one error of each kind, a path with bad data and a console.error call, so
    // exactly two lines are expected below.
    BrowserRun probe = screenshot(chromium, dir, dir / "probe.html", dir / "probe.png");
    ASSERT_EQ(probe.process.exitStatus, 0) << probe.process.err;
    ASSERT_EQ(probe.consoleLines.size(), 2u) << probe.process.err;

    BrowserRun run = screenshot(chromium, dir, dir / "page.html", dir / "page.png");
    ASSERT_EQ(run.process.exitStatus, 0) << run.process.err;
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(run.consoleLines.empty()) << run.consoleLines.front();

    expectDrawn(dir / "page.png", 1000, 1500);
}

TEST(ReportBrowserTest, TheDayOnADesktopAndOnAPhone) {
    const std::string chromium = findOnPath("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium not found on PATH; the browser test is skipped";
    TempDir dir;
    // A day with long names (a wide facts table) and 24 disks (heat strips).
    auto generated = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", "24", "--disks", "24", "--interfaces", "3",
                                           "--period", "300", "--machine",
                                           "a-machine-name-long-enough-to-be-wider-than-a-phone.example.org",
                                           dir / "day.qlf"});
    ASSERT_EQ(generated.exitStatus, 0) << generated.err;
    auto report = testutil::runProcess({QUARL_REPORT_BINARY, "--html", dir / "page.html", dir / "day.qlf"});
    ASSERT_EQ(report.exitStatus, 0) << report.err;

    struct Row {
        int width, height;
    };
    for (const Row& row : {Row{1400, 1800}, Row{400, 1800}}) {
        SCOPED_TRACE(row.width);
        const std::string png = dir / ("page-" + std::to_string(row.width) + ".png");
        BrowserRun run = screenshot(chromium, dir, dir / "page.html", png, row.width, row.height);
        ASSERT_EQ(run.process.exitStatus, 0) << run.process.err;
        EXPECT_TRUE(run.consoleLines.empty()) << run.consoleLines.front();
        expectDrawn(png, row.width, row.height);
    }
    // At 400 px nothing sticks out sideways: the page is as wide as its window.
    auto [scroll, client] = scrollAndClientWidth(chromium, dir, dir / "page.html", 400);
    // Also fails on the -1 of a reading that did not work, which would otherwise pass the equality
    // below as -1 == -1.
    EXPECT_GT(client, 300);
    EXPECT_EQ(scroll, client);
    // The reading sees a page that is too wide.
    testutil::writeFile(dir / "wide.html", "<!DOCTYPE html><html><body><div style=\"width:960px\">x</div></body></html>");
    // The counter-check: a block 960 pixels wide in a frame of 400 must give a scroll width above
    // the client width, or the equality above would prove nothing.
    auto [wideScroll, wideClient] = scrollAndClientWidth(chromium, dir, dir / "wide.html", 400);
    EXPECT_GT(wideScroll, wideClient);
}

// What a reader at WIDTH pixels cannot read, found in the browser: a frame
// of that width around the page, whose script looks at every element that
// shows text (its font size as drawn: an SVG's text times the drawing's
// scale), every table (wider than the page without a box of its own that
// scrolls), the texts of each drawing (none over another) and, for
// WIDE_CHARTS, every chart that shows narrower than that share of the page. One line per fault, written into the frame
// page's DOM.
std::vector<std::string> unreadable(const std::string& chromium, const TempDir& dir, const std::string& page, int width,
                                    double wideCharts = 0) {
    const std::string script =
        "d.querySelectorAll('body *').forEach(function(e){"
        "var t='';e.childNodes.forEach(function(n){if(n.nodeType==3)t+=n.textContent});t=t.trim();"
        "if(!t||e.closest('title,style'))return;if(!e.getClientRects().length)return;"
        "var s=parseFloat(d.defaultView.getComputedStyle(e).fontSize);"
        "if(e.namespaceURI=='http://www.w3.org/2000/svg'){var m=e.getScreenCTM();if(!m)return;s*=Math.hypot(m.a,m.b)}"
        "if(s<10.99)out.push('text '+s.toFixed(1)+' px: '+t.slice(0,40))});"
        "d.querySelectorAll('table').forEach(function(t){var r=t.getBoundingClientRect();if(!r.width)return;"
        "for(var p=t.parentElement;p;p=p.parentElement){var o=d.defaultView.getComputedStyle(p).overflowX;"
        "if(o=='auto'||o=='scroll')return}"
        "if(r.right>w+0.5||r.left<-0.5)out.push('table cut: '+t.textContent.slice(0,40))});"
        // Texts of one drawing that overlap (a pixel's tolerance).
        "d.querySelectorAll('svg').forEach(function(g){var r=[];g.querySelectorAll('text').forEach(function(e){"
        "var b=e.getBoundingClientRect();if(b.width&&e.textContent.trim())r.push([b,e.textContent])});"
        "for(var i=0;i<r.length;i++)for(var j=i+1;j<r.length;j++){var a=r[i][0],b=r[j][0];"
        "if(a.left<b.right-1&&b.left<a.right-1&&a.top<b.bottom-1&&b.top<a.bottom-1)"
        "out.push('overlap: '+r[i][1].slice(0,30)+' / '+r[j][1].slice(0,30))}});"
        "var share=" + std::to_string(wideCharts) + ";"
        "if(share>0)d.querySelectorAll('section>figure>svg.chart').forEach(function(c){"
        "var r=c.getBoundingClientRect();if(r.width&&r.width<share*w)out.push('chart '+r.width.toFixed(0)+' of '+w)});";
    auto faults = measuredInFrame(chromium, dir, page, width, script);
    if (!faults) return {"not checked"};
    return *faults;
}

// A reader on a phone: every text at 400 px is at least 11 px, no table is
// cut off without a scroll of its own; on a wide screen the charts use the
// width. The day pages (line charts and heat strips), a machine's page and
// the overview.
TEST(ReportBrowserTest, EveryTextReadableOnAPhoneAndChartsUseTheWidthOfADesktop) {
    const std::string chromium = findOnPath("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium not found on PATH; the browser test is skipped";
    TempDir dir;
    const std::string storage = dir / "storage";
    struct Day {
        std::string machine, cpus, disks;
    };
    for (const Day& d : {Day{"a-machine-name-long-enough-to-be-wider-than-a-phone.example.org", "24", "24"},
                         Day{"web1", "4", "3"}}) {
        std::filesystem::create_directories(storage + "/" + d.machine + "/2024");
        auto generated = testutil::runProcess({QLF_GENERATE_BINARY, "--cpus", d.cpus, "--disks", d.disks, "--interfaces",
                                               "2", "--period", "300", "--machine", d.machine, "--date", "20240305",
                                               "--gzip", storage + "/" + d.machine + "/2024/daemon.log.20240305.qlf.gz"});
        ASSERT_EQ(generated.exitStatus, 0) << generated.err;
    }
    auto report = testutil::runProcess({QUARL_REPORT_BINARY, "--storage", storage});
    ASSERT_EQ(report.exitStatus, 0) << report.err;
    std::vector<std::string> pages = {storage + "/index.html", storage + "/web1/index.html"};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage))
        if (entry.path().extension() == ".html" && entry.path().parent_path().filename() == "2024")
            pages.push_back(entry.path().string());
    ASSERT_EQ(pages.size(), 4u);
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        for (const std::string& fault : unreadable(chromium, dir, page, 400)) ADD_FAILURE() << "at 400 px: " << fault;
        const bool dayPage = page.find("/2024/") != std::string::npos;
        for (const std::string& fault : unreadable(chromium, dir, page, 1400, dayPage ? 0.9 : 0))
            ADD_FAILURE() << "at 1400 px: " << fault;
    }
    // The check finds what it looks for: the wide drawings shown on a phone
    // (the style sheet's phone rules taken out), small text, a wide table.
    std::string widePage = readFile(pages.back());
    for (size_t at = widePage.find("@media (max-width:600px)"); at != std::string::npos;
         at = widePage.find("@media (max-width:600px)", at))
        widePage.replace(at, 24, "@media (max-width:1px)");
    testutil::writeFile(dir / "wide-on-a-phone.html", widePage);
    auto scaled = unreadable(chromium, dir, dir / "wide-on-a-phone.html", 400);
    ASSERT_FALSE(scaled.empty());
    EXPECT_EQ(scaled[0].rfind("text ", 0), 0u) << scaled[0];
    testutil::writeFile(dir / "bad.html", "<!DOCTYPE html><html><body><p style=\"font-size:9px\">small</p><table "
                                          "style=\"width:900px\"><tr><td>wide</td></tr></table></body></html>");
    auto faults = unreadable(chromium, dir, dir / "bad.html", 400);
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].rfind("text 9.0 px", 0), 0u) << faults[0];
    EXPECT_EQ(faults[1].rfind("table cut", 0), 0u) << faults[1];
}

// The cells of each machine's row (tr.machine) that show whole in a frame
// WIDTH pixels wide, as "CLASS=TEXT": a cell hidden, or cut off sideways
// (beyond the page's width, to be scrolled to), is left out.
std::vector<std::vector<std::string>> shownRowCells(const std::string& chromium, const TempDir& dir,
                                                    const std::string& page, int width) {
    const std::string script =
        "d.querySelectorAll('tr.machine').forEach(function(r){var c=[];r.querySelectorAll('td').forEach(function(t){"
        "var b=t.getBoundingClientRect();if(!t.getClientRects().length||!b.width||b.left<-0.5||b.right>w+0.5)return;"
        "c.push(t.className+'='+t.textContent.trim())});out.push(c.join('\\t'))})";
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : measuredInFrame(chromium, dir, page, width, script).value_or(std::vector<std::string>{})) {
        std::vector<std::string> cells;
        std::stringstream parts(line);
        for (std::string cell; std::getline(parts, cell, '\t');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// The overview of a small fleet with planted incidents, on a phone: each row
// shows its machine and its worst with the time, whole, and no figure; on a
// desktop the figures too; every text readable at 400 px, in either mode.
// (With QUARL_OVERVIEW_FLEET naming a directory, the fleet and its pages are
// copied there, for the screenshots of docs/report.md.)
TEST(ReportBrowserTest, TheOverviewOnAPhoneShowsEachMachineItsWorstAndWhen) {
    const std::string chromium = findOnPath("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium not found on PATH; the browser test is skipped";
    using namespace fleetdays;
    setenv("TZ", "UTC", 1);
    tzset();
    TempDir dir;
    const std::string storage = dir / "storage";
    const long long todayEnd = at(TODAY, 4, 55);
    auto gz = [](const Day& d) { return reporttest::gzipMember(d.text(), Z_BEST_SPEED); };
    place(storage, "db-3.example.org", "20240306", partialCopy(diskDay(TODAY, todayEnd).text(), todayEnd));
    place(storage, "cache-1", "20240306", partialCopy(memoryDay(TODAY, todayEnd).text(), todayEnd));
    place(storage, "web-2", "20240306", partialCopy(oneCpuDay(TODAY, todayEnd).text(), todayEnd));
    place(storage, "edge-1", "20240305", gz(networkDay(YESTERDAY)));
    place(storage, "build-7", "20240305", gz(cpuSystemDay(YESTERDAY)));
    place(storage, "batch-1", "20240305", gz(batchDay(YESTERDAY)));
    place(storage, "web-1", "20240306", partialCopy(oneCpuDay(TODAY, at(TODAY, 0, 50)).text(), at(TODAY, 2, 10)));
    place(storage, "old-1", "20240302", gz(batchDay(YESTERDAY - 3 * 86400)));
    place(storage, "archive-2", "20240306", "not gzip and not a day's file");
    StorageRun run;
    run.now = at(TODAY, 5, 0);
    testing::internal::CaptureStderr();
    runStorageReport(*directoryTree(storage), run);
    testing::internal::GetCapturedStderr();
    const std::string overview = storage + "/index.html";
    if (const char* keep = getenv("QUARL_OVERVIEW_FLEET"))
        std::filesystem::copy(storage, keep, std::filesystem::copy_options::recursive |
                                                 std::filesystem::copy_options::overwrite_existing);

    auto kinds = [](const std::vector<std::string>& cells) {
        std::vector<std::string> out;
        for (const std::string& c : cells) out.push_back(c.substr(0, c.find('=')));
        return out;
    };
    const auto phone = shownRowCells(chromium, dir, overview, 400);
    ASSERT_EQ(phone.size(), 9u);
    for (const auto& cells : phone) {
        SCOPED_TRACE(cells.empty() ? "" : cells[0]);
        EXPECT_EQ(kinds(cells), (std::vector<std::string>{"machine", "trouble"}));
    }
    // The worst with its time, whole: the disk at 100 % and the one silent since 02:10.
    auto shown = [&](const std::string& machine, const std::string& text) {
        for (const auto& cells : phone)
            if (cells.size() == 2 && cells[0] == "machine=" + machine) return cells[1].find(text) != std::string::npos;
        return false;
    };
    EXPECT_TRUE(shown("db-3.example.org", "sdc busy 100 % from 02:30 (still)"));
    EXPECT_TRUE(shown("web-1", "silent since 02:10"));
    EXPECT_TRUE(shown("cache-1", "from 02:40 (still)"));
    EXPECT_TRUE(shown("edge-1", "2024-03-05 22:15"));
    const auto desktop = shownRowCells(chromium, dir, overview, 1400);
    ASSERT_EQ(desktop.size(), 9u);
    for (const auto& cells : desktop) {
        std::string all;
        for (const std::string& c : cells) all += c + " | ";
        EXPECT_EQ(cells.size(), 12u) << all;
    }
    for (const std::string& fault : unreadable(chromium, dir, overview, 400)) ADD_FAILURE() << "at 400 px: " << fault;
}

// The elements SELECTOR finds on PAGE shown WIDTH pixels wide, one line
// each: "SIZE WHOLE TEXT", SIZE its font's pixels, WHOLE 1 when it shows
// whole (within the page's width, nothing of it clipped), 0 when cut.
std::vector<std::string> shownTexts(const std::string& chromium, const TempDir& dir, const std::string& page,
                                    int width, const std::string& selector) {
    const std::string script =
        "d.querySelectorAll('" + selector + "').forEach(function(e){var b=e.getBoundingClientRect();"
        "if(!e.getClientRects().length)return;"
        "var whole=b.left>=-0.5&&b.right<=w+0.5&&e.scrollWidth<=e.clientWidth+1?1:0;"
        "out.push(parseFloat(d.defaultView.getComputedStyle(e).fontSize).toFixed(1)+' '+whole+' '+"
        "e.textContent.trim())})";
    return measuredInFrame(chromium, dir, page, width, script).value_or(std::vector<std::string>{});
}

// Who caused it on a desktop and a phone: the day page's what-crossed lines
// and the overview's worst name the processes, whole and at 11 px or more,
// and every text of both pages stays readable.
TEST(ReportBrowserTest, WhoCausedItReadsOnADesktopAndOnAPhone) {
    const std::string chromium = findOnPath("chromium");
    if (chromium.empty()) GTEST_SKIP() << "chromium not found on PATH; the browser test is skipped";
    using namespace fleetdays;
    setenv("TZ", "UTC", 1);
    tzset();
    TempDir dir;
    const std::string storage = dir / "storage";
    // Labels as long as a finding keeps them: 15-byte commands, 64-byte units.
    const std::string unit = "worker-pool-with-a-long-instance-name@tenant-0042-euwest.service";
    ASSERT_EQ(unit.size(), 64u);
    Day d("db-3.example.org", YESTERDAY, 4, {"sda", "sdb", "sdc"}, {"eth0"});
    d.start(thresholds(YESTERDAY)).readings(YESTERDAY + 60, at(YESTERDAY, 4, 0), [&](long long t, Reading& r) {
        if (t < at(YESTERDAY, 2, 30)) return;
        r.busy[2] = 60000;
        r.memoryUsed = 8220000;
        r.namesProcesses = true;
        r.processes = {named(1, "pg_dump_nightly", unit.c_str(), 100, 10, 3 << 20, 9000000),
                       named(2, "postgres_worker", (unit + "x").c_str(), 100, 10, 2 << 20, 8000000),
                       named(3, "rsync_to_backup", ("longer-" + unit).c_str(), 100, 10, 1 << 20, 7000000)};
    });
    place(storage, "db-3.example.org", "20240305", reporttest::gzipMember(d.text(), Z_BEST_SPEED));
    StorageRun run;
    run.now = at(YESTERDAY, 5, 0);
    testing::internal::CaptureStderr();
    runStorageReport(*directoryTree(storage), run);
    testing::internal::GetCapturedStderr();
    const std::string overview = storage + "/index.html";
    const std::string dayPage = storage + "/db-3.example.org/2024/daemon.log.20240305.qlf.html";
    ASSERT_TRUE(testutil::fileExists(dayPage));
    const std::string who = "pg_dump_nightly (" + unit + ")";
    struct Row {
        std::string page, selector;
        size_t count;
    };
    for (const Row& row : {Row{dayPage, "table.crossed tr.finding td:first-child", 2},
                           Row{overview, "tr.machine td.trouble", 1}}) {
        for (int width : {1400, 400}) {
            SCOPED_TRACE(row.page + " at " + std::to_string(width));
            const std::vector<std::string> texts = shownTexts(chromium, dir, row.page, width, row.selector);
            ASSERT_EQ(texts.size(), row.count);
            for (const std::string& text : texts) {
                EXPECT_NE(text.find(who), std::string::npos) << text;
                EXPECT_NE(text.find("rsync_to_backup (longer-worker-pool"), std::string::npos) << text;
                EXPECT_GE(std::stod(text), 11.0) << text;
                EXPECT_EQ(text.substr(text.find(' ') + 1, 2), "1 ") << text;
            }
            for (const std::string& fault : unreadable(chromium, dir, row.page, width)) ADD_FAILURE() << fault;
        }
    }
}

}  // namespace
