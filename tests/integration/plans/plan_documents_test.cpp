// Both documents with the real plan figure and the real PDF workers: the schedule row of the
// short leg, pictures of the pages to look at, two plans at once, and the map staying fast while
// plans render.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brellow/plan_request.hpp"
#include "host/logger.hpp"
#include "web/validation.hpp"
#include "support/all.hpp"
#include "pdf_tools.hpp"
#include "plan_server.hpp"

namespace {

using namespace std::chrono_literals;
using vekt::testing::http;
using vekt::testing::HttpResponse;
using plans_test::joined;

class PlanDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = plans_test::server_port();
    if (!p) GTEST_SKIP() << "DATABASE_URL is not set";
    port_ = *p;
  }
  HttpResponse deed(int id, const std::string& person = "adé bísí") {
    return http(port_, "POST", "/plans/" + std::to_string(id) + "/deed-plan", {},
                R"({"district": "ikeja", "cadzone": "c05", "file_no": "lkn/9999", "person_name": ")" + person +
                    R"("})");
  }
  int port_ = 0;
};

TEST_F(PlanDocuments, BothDocumentsOfAParcelWithAShortLeg) {
  HttpResponse d = deed(101);
  ASSERT_EQ(d.status, 200) << d.body;
  HttpResponse s = http(port_, "GET", "/plans/101/site-plan");
  ASSERT_EQ(s.status, 200) << s.body;
  for (const HttpResponse* r : {&d, &s}) {
    const std::string text = plans_test::pdf_text(r->body);
    EXPECT_NE(text.find("1:500"), std::string::npos) << text;
    const std::string rows = plans_test::pdf_text(r->body, true);
    EXPECT_NE(rows.find("PB4 PB5 225° 07' 4.24"), std::string::npos) << rows;
    EXPECT_EQ(text.find("{{"), std::string::npos) << text;
    EXPECT_EQ(text.find("None"), std::string::npos) << text;
    const std::string info = plans_test::pdf_info(r->body);
    EXPECT_NE(info.find("Pages: 1"), std::string::npos) << info;
  }
  EXPECT_EQ(joined(plans_test::page_faults(d.body)), "");
  EXPECT_EQ(joined(plans_test::page_faults(s.body)), "");
  // Kept for a person to look at: the PDFs and their pages as pictures.
  EXPECT_EQ(joined(plans_test::picture_faults(plans_test::keep("DeedPlan_101.pdf", d.body), 1)), "");
  EXPECT_EQ(joined(plans_test::picture_faults(plans_test::keep("SitePlan_101.pdf", s.body), 1)), "");
}

TEST_F(PlanDocuments, ALongScheduleStillFitsOnePage) {
  // Parcel 111: 25 legs of about 2.5 m, every one of them in the schedule.
  HttpResponse d = deed(111);
  ASSERT_EQ(d.status, 200) << d.body;
  HttpResponse s = http(port_, "GET", "/plans/111/site-plan");
  ASSERT_EQ(s.status, 200) << s.body;
  for (const HttpResponse* r : {&d, &s}) {
    const std::string info = plans_test::pdf_info(r->body);
    EXPECT_NE(info.find("Pages: 1"), std::string::npos) << info;
    EXPECT_EQ(joined(plans_test::page_faults(r->body)), "");
    // Every leg in the schedule (beacons PB27 to PB51), each row with its from and to beacon.
    const std::string rows = plans_test::pdf_text(r->body, true);
    for (int k = 0; k < 25; ++k) {
      const std::string row = "PB" + std::to_string(27 + k) + " PB" + std::to_string(27 + (k + 1) % 25) + " ";
      EXPECT_NE(rows.find(row), std::string::npos) << row << "\n" << rows;
    }
  }
  EXPECT_EQ(joined(plans_test::picture_faults(plans_test::keep("DeedPlan_111.pdf", d.body), 1)), "");
}

int sheets_of(const std::string& pdf) {
  const std::string info = plans_test::pdf_info(pdf);
  const auto at = info.find("Pages: ");
  return at == std::string::npos ? 0 : std::stoi(info.substr(at + 7));
}

TEST_F(PlanDocuments, SchedulesPastTheFirstSheetGoOnContinuationSheets) {
  // Circles of short legs: 201 has 80 (beacons C301 to C380), 202 has 40 (C401 to C440). The
  // first sheet holds 34 rows; the rest continue on a second sheet.
  // With a grantee's name of 300 characters the particulars grow and the first sheet keeps fewer
  // rows; the second sheet takes the rest.
  std::string long_name;
  while (long_name.size() < 300) long_name += "trustees of the adewale family land trust and assigns ";
  long_name.resize(300);
  struct Case {
    int plot, first, legs;
    bool deed;
    std::string person = "adé bísí";
  };
  for (const Case& c : {Case{201, 301, 80, true}, Case{201, 301, 80, false}, Case{202, 401, 40, true},
                        Case{201, 301, 80, true, long_name}}) {
    SCOPED_TRACE(std::to_string(c.plot) + (c.deed ? " deed plan " : " site plan ") + std::to_string(c.person.size()));
    HttpResponse r =
        c.deed ? deed(c.plot, c.person) : http(port_, "GET", "/plans/" + std::to_string(c.plot) + "/site-plan");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sheets_of(r.body), 2);
    EXPECT_EQ(joined(plans_test::page_faults(r.body)), "");
    const std::string rows = plans_test::pdf_text(r.body, true);
    for (int k = 0; k < c.legs; ++k) {
      std::string row = "C";
      row += std::to_string(c.first + k);
      row += " C";
      row += std::to_string(c.first + (k + 1) % c.legs);
      row += " ";
      EXPECT_NE(rows.find(row), std::string::npos) << "row " << row;
    }
    for (const char* sheet : {"1 of 2", "2 of 2"}) EXPECT_NE(rows.find(sheet), std::string::npos) << sheet;
    EXPECT_NE(rows.find("continued on sheet 2"), std::string::npos);
    EXPECT_NE(rows.find("PLAN OF PLOT " + std::to_string(c.plot)), std::string::npos);
    if (c.person.size() > 100) {
      EXPECT_EQ(rows.find("in full"), std::string::npos);
      for (const auto& w : plans_test::pdf_words(r.body))
        if (w.text == "ADEWALE") {
          EXPECT_EQ(w.page, 1);
        }
    }
    const std::string name = std::string(c.deed ? "DeedPlan_" : "SitePlan_") + std::to_string(c.plot) +
                             (c.person.size() > 100 ? "_long_name" : "") + ".pdf";
    EXPECT_EQ(joined(plans_test::picture_faults(plans_test::keep(name, r.body), 2)), "");
  }
}

// The words of `text`, split at blanks.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  for (char ch : text + " ") {
    if (ch != ' ') {
      w += ch;
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  return out;
}

TEST_F(PlanDocuments, LongTextsArePrintedWholeAndClearOfEachOther) {
  // 203: a 100-character parcel number and 300-character address, file number and surveyor; the
  // deed plan also gets the caller's texts at their limits: a 300-character name, a district and
  // zone of 100 characters and a file number of 60.
  std::string name = "the registered trustees of the ogunlana family land trust on behalf of the estate of the late "
                     "chief emmanuel adewale ogunlana and his heirs and successors in title, ";
  while (name.size() < 300) name += "and assigns ";
  name.resize(300);
  HttpResponse d = http(port_, "POST", "/plans/203/deed-plan", {},
                        R"({"district": ")" + std::string(96, 'D') + R"( end", "cadzone": "zone )" +
                            std::string(95, 'Z') + R"(", "file_no": "file )" + std::string(55, 'F') +
                            R"(", "person_name": ")" + name + R"("})");
  ASSERT_EQ(d.status, 200) << d.body;
  HttpResponse s = http(port_, "GET", "/plans/203/site-plan");
  ASSERT_EQ(s.status, 200) << s.body;
  std::string upper_name = name;
  for (char& ch : upper_name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string address =
      "PLOT 7 AND 9, ADENIYI JONES AVENUE, OFF OBAFEMI AWOLOWO WAY, IKEJA GRA, LAGOS MAINLAND,";
  const std::string surveyor = "Surv. Olufunmilayo Adebayo-Williams for Adebayo-Williams, Okonkwo and Partners,";
  for (const HttpResponse* r : {&d, &s}) {
    EXPECT_EQ(joined(plans_test::page_faults(r->body)), "");
    std::vector<std::string> printed;
    for (const auto& w : plans_test::pdf_words(r->body)) printed.push_back(w.text);
    std::vector<std::string> expected = words_of(surveyor);
    if (r == &d) {
      for (const auto& w : words_of(upper_name + " " + address)) expected.push_back(w);
      for (const char* w : {"END", "ZONE", "FILE"}) expected.push_back(w);
    }
    for (const auto& w : expected)
      EXPECT_NE(std::find(printed.begin(), printed.end(), w), printed.end()) << "missing word " << w;
    const std::string text = plans_test::pdf_text(r->body);
    EXPECT_EQ(text.find("None"), std::string::npos);
    // All of it on the one sheet, none pointing elsewhere.
    EXPECT_EQ(sheets_of(r->body), 1);
    EXPECT_EQ(text.find("in full"), std::string::npos) << text;
  }
  // The name's and the address's words each inside their own box of the particulars: right of
  // the label, from the label's line down to the next row's label.
  const std::vector<plans_test::Word> words = plans_test::pdf_words(d.body);
  const auto label = [&](const std::string& w) {
    for (const auto& x : words)
      if (x.page == 1 && x.text == w && x.x0 < 12 * 72 / 25.4) return x;  // the labels' column
    ADD_FAILURE() << "no label " << w;
    return plans_test::Word{};
  };
  const plans_test::Word granted = label("GRANTED"), address_label = label("ADDRESS"), district = label("DISTRICT");
  struct Box {
    std::string text;
    plans_test::Word top, next;
  };
  for (const Box& box : {Box{upper_name, granted, address_label}, Box{address, address_label, district}}) {
    for (const auto& w : words_of(box.text)) {
      const bool inside = std::any_of(words.begin(), words.end(), [&](const plans_test::Word& x) {
        return x.page == 1 && x.text == w && x.x0 > box.top.x1 && x.y0 >= box.top.y0 - 1 && x.y1 <= box.next.y0;
      });
      EXPECT_TRUE(inside) << "'" << w << "' not inside the box of " << box.top.text;
    }
  }
  EXPECT_EQ(joined(plans_test::picture_faults(plans_test::keep("DeedPlan_203.pdf", d.body), 1)), "");
  EXPECT_EQ(joined(plans_test::picture_faults(plans_test::keep("SitePlan_203.pdf", s.body), 1)), "");
}

TEST_F(PlanDocuments, NamesInEveryScriptArePrinted) {
  // Long enough to wrap in the grantee's box: every word is found in the page's text, the Yoruba
  // (with its combining marks) among them, and the Arabic's glyphs stand in the grantee's box.
  // (WeasyPrint 57 writes each glyph of a right-to-left run with a slice of the run's text as its
  // text, so the Arabic cannot be read back word for word; box_faults judges what it can read.)
  const std::string name = "李小龍 山田太郎 김민준 محمد بن سلمان بن عبد العزيز Ådnå Łukasz Nguyễn Çağrı Ẹ̀kọ́ Ọ̀ṣun "
                           "Àdìgún Adéwálé Ọmọ́tọ́ṣọ̀";
  HttpResponse d = deed(101, name);
  ASSERT_EQ(d.status, 200) << d.body;
  const std::string text = plans_test::pdf_text(d.body);
  for (const char* w : {"李小龍", "山田太郎", "김민준", "ÅDNÅ", "ŁUKASZ", "NGUYỄN", "ÇAĞRI",
                        "Ẹ̀KỌ́", "Ọ̀ṢUN", "ÀDÌGÚN", "ADÉWÁLÉ", "ỌMỌ́TỌ́ṢỌ̀"})
    EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
  EXPECT_GT(plans_test::box_faults(d.body, {{"GRANTED", "x"}}).size(), 0u);  // the box check sees the box
  std::string upper = "李小龍 山田太郎 김민준 محمد بن سلمان بن عبد العزيز ÅDNÅ ŁUKASZ NGUYỄN ÇAĞRI Ẹ̀KỌ́ Ọ̀ṢUN ÀDÌGÚN "
                      "ADÉWÁLÉ ỌMỌ́TỌ́ṢỌ̀";
  EXPECT_EQ(joined(plans_test::box_faults(d.body, {{"GRANTED", upper}})), "");
  EXPECT_EQ(joined(plans_test::page_faults(d.body)), "");
  EXPECT_EQ(joined(plans_test::picture_faults(plans_test::keep("DeedPlan_101_scripts.pdf", d.body), 1)), "");
}

// `words` repeated (and cut) to `n` characters (code points, as the limits count them).
std::string filled(const std::string& words, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0;; i = (i + 1) % words.size()) {
    const bool starts = (static_cast<unsigned char>(words[i]) & 0xC0) != 0x80;
    if (starts && count == n) return out;
    count += starts ? 1 : 0;
    out += words[i];
  }
}

// The one page check, over a table of cases: each script in each caller's field at its limit and
// in all of them at once, on an ordinary parcel and on one whose schedule needs continuation
// sheets. Nothing off the page, over another word or under the figure, and every caller's field
// whole on the first sheet in its own box.
TEST_F(PlanDocuments, CallersFieldsAtTheirLimitsInEveryScriptStayWholeOnTheFirstSheet) {
  using namespace vekt::brellow;
  struct Script {
    std::string name, words;  // in capitals, as the page prints them
  };
  const Script scripts[] = {
      {"latin", "WŒMÆW MWŒWM ŒMWWÆ "},          {"cyrillic", "ЩЮШЖ ЖЩШЮЫ ШЩЖЮ "},
      {"greek", "ΩΨΦΜ ΨΩΜΦΣ ΦΩΨΜ "},            {"arabic", "محمد بن سلمان بن عبد العزيز آل سعود "},
      {"cjk", "李小龍山田太郎김민준東京都千代田区"}, {"yoruba", "Ẹ̀KỌ́ Ọ̀ṢUN ÀDÌGÚN ỌMỌ́TỌ́ṢỌ̀ "},
  };
  struct Field {
    std::string key, label;
    std::size_t limit;
    std::string ordinary;
    bool centred = false;
  };
  const Field fields[] = {{"person_name", "GRANTED", MAX_PERSON_NAME_CHARS, "ADÉ BÍSÍ"},
                          {"district", "DISTRICT", MAX_DISTRICT_CHARS, "IKEJA"},
                          {"cadzone", "CADASTRAL", MAX_CADZONE_CHARS, "C05"},
                          {"file_no", "FILE", MAX_FILE_NO_CHARS, "LKN/9999", true}};
  const std::string placements[] = {"person_name", "district", "cadzone", "file_no", "all"};
  const int parcels[] = {101, 201};  // one schedule row; 80 rows, past the first sheet
  for (const Script& script : scripts)
    for (const std::string& placement : placements)
      for (int parcel : parcels) {
        const std::string name = script.name + "_" + placement + "_" + std::to_string(parcel);
        SCOPED_TRACE(name);
        vekt::web::Json body = vekt::web::Json::object();
        std::vector<plans_test::BoxedValue> boxes;
        for (const Field& f : fields) {
          const bool long_one = placement == "all" || placement == f.key;
          const std::string text = long_one ? filled(script.words, f.limit) : f.ordinary;
          body[f.key] = text;
          boxes.push_back({f.label, text, f.centred});
        }
        HttpResponse r = http(port_, "POST", "/plans/" + std::to_string(parcel) + "/deed-plan", {}, body.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        std::vector<std::string> faults = plans_test::page_faults(r.body);
        for (std::string& f : plans_test::box_faults(r.body, boxes)) faults.push_back(std::move(f));
        EXPECT_EQ(joined(faults), "");
        EXPECT_EQ(plans_test::pdf_text(r.body).find("in full"), std::string::npos);
        if (parcel == 101 && sheets_of(r.body) > 1) {  // its one row gave way to the texts
          EXPECT_NE(plans_test::pdf_text(r.body).find("The schedule's one row is on sheet 2."), std::string::npos);
        }
        if (placement == "all" || !faults.empty()) {
          const std::string kept = plans_test::keep("DeedPlan_" + name + ".pdf", r.body);
          EXPECT_EQ(joined(plans_test::picture_faults(kept, sheets_of(r.body))), "");
        }
      }
}

TEST_F(PlanDocuments, ImpossibleSurveyRecordsAreRefusedNamingTheRecord) {
  struct Case {
    int plot;
    std::string detail;
  };
  const std::string AREA = "an area is a finite number of square metres, more than 0";
  for (const Case& c : {Case{204, "Plot 204: leg 511 LENGTH: is nan"}, Case{205, "Plot 205: leg 521 LENGTH: is inf"},
                        Case{206, "Plot 206: plot 206 AREA_SYSTEM: is -400.00; " + AREA},
                        Case{208, "Plot 208: plot 208 AREA_SYSTEM: is NaN; " + AREA},
                        Case{209, "Plot 209: plot 209 AREA_SYSTEM: is 0.00; " + AREA},
                        Case{210, "Plot 210: plot 210 AREA_SYSTEM: is -0.01; " + AREA},
                        Case{207, "Plot 207: legs 541, 542, 543, 544 BEACON1ID/BEACON2ID: do not form one closed ring"}}) {
    for (bool is_deed : {true, false}) {
      vekt::testing::LogRecorder log(vekt::host::get_logger("vekt.brellow"));
      HttpResponse r = is_deed ? deed(c.plot) : http(port_, "GET", "/plans/" + std::to_string(c.plot) + "/site-plan");
      EXPECT_EQ(r.status, 422) << c.plot << " " << r.body;
      EXPECT_NE(r.body.find(c.detail), std::string::npos) << r.body;
      // Logged with the record to mend.
      const auto lines = log.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
        return l.first == "WARNING" && l.second.find(c.detail.substr(c.detail.find(": ") + 2)) != std::string::npos;
      })) << c.plot;
    }
  }
}

// An outline no plan can print is refused on both documents, the answer and the log naming the
// parcel and the reason as the geometry engine gives it.
TEST_F(PlanDocuments, OutlinesNoPlanCanPrintAreRefused) {
  struct Case {
    int plot;
    std::string detail;
  };
  for (const Case& c :
       {Case{900, "Plot 900: plot 900 GEOMETRY: is not a valid outline (Self-intersection at or near point 844020 "
                  "1002020)"},
        Case{901, "Plot 901: plot 901 GEOMETRY: is not a valid outline (Hole lies outside shell at or near point "
                  "845030 1002005)"}}) {
    for (bool is_deed : {true, false}) {
      SCOPED_TRACE(std::to_string(c.plot) + (is_deed ? " deed plan" : " site plan"));
      vekt::testing::LogRecorder log(vekt::host::get_logger("vekt.brellow"));
      HttpResponse r = is_deed ? deed(c.plot) : http(port_, "GET", "/plans/" + std::to_string(c.plot) + "/site-plan");
      ASSERT_EQ(r.status, 422) << r.body.substr(0, 300);
      EXPECT_EQ(vekt::web::Json::parse(r.body).value("detail", ""), c.detail) << r.body;
      const auto lines = log.lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), std::pair<std::string, std::string>{"WARNING", c.detail}), 1)
          << joined([&] {
               std::vector<std::string> l;
               for (const auto& [level, text] : lines) l.push_back(level + " " + text);
               return l;
             }());
    }
  }
}

// Neighbours and roads whose geometry is not valid never cost the plan: 902 has a bow-tie
// neighbour (drawn as its two triangles), one collapsed to a line (left out) and a bow-tie road
// (drawn as repaired), each said once in the log.
TEST_F(PlanDocuments, SurroundingsThatAreNotValidNeverCostThePlan) {
  for (bool is_deed : {true, false}) {
    SCOPED_TRACE(is_deed ? "deed plan" : "site plan");
    vekt::testing::LogRecorder log(vekt::host::get_logger("vekt.brellow"));
    HttpResponse r = is_deed ? deed(902) : http(port_, "GET", "/plans/902/site-plan");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(joined(plans_test::page_faults(r.body)), "");
    std::vector<std::string> warnings;
    for (const auto& [level, text] : log.lines())
      if (level == "WARNING") warnings.push_back(text);
    ASSERT_EQ(warnings.size(), 3u) << joined(warnings);
    std::sort(warnings.begin(), warnings.end());
    const std::pair<std::string, std::string> expected[] = {
        {"Plot 903: plot 903 GEOMETRY: is not valid (Self-intersection at or near point ", "); drawn as repaired"},
        {"Plot 904: plot 904 GEOMETRY: is not valid (", "); left out of the plan"},
        {"Road 900: road 900 GEOMETRY: is not valid (Self-intersection at or near point ", "); drawn as repaired"}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(warnings[i].starts_with(expected[i].first)) << warnings[i];
      EXPECT_TRUE(warnings[i].ends_with(expected[i].second)) << warnings[i];
    }
    const std::string name = is_deed ? "DeedPlan_902.pdf" : "SitePlan_902.pdf";
    EXPECT_EQ(joined(plans_test::picture_faults(plans_test::keep(name, r.body), 1)), "");
  }
}

// The sheets' geometry is the layout's. A template edit of typography shows in the next plan; one
// that sets where a block or box stands, its size or padding, or the font size of a text the
// layout measures, is refused: no plan is printed from it, and the log names the template, the
// rule and the property.
TEST_F(PlanDocuments, TemplateEditsOfTypographyShowAndOfGeometryAreRefused) {
  struct Case {
    std::string edit;     // put into the template's stylesheet, before the layout's own
    std::string refusal;  // "" when the edit is followed
  };
  const Case cases[] = {
      {".title .gov { font-size: 12pt; color: #204080; }", ""},
      {".title { height: 35mm; }", "sets height in its rule for .title"},
      {".bottom { top: 230mm; }", "sets top in its rule for .bottom"},
      {".particulars td { padding: 2mm 1.5mm; }", "sets padding in its rule for .particulars td"},
      {".refs td.value { font-size: 11pt; }", "sets font-size in its rule for .refs td.value"},
      {"@page { margin: 10mm; }", "has an @page rule of its own"},
      {"REMOVE", "has no {{sheet_style}} in its <style>"},
  };
  const auto gov_height = [](const std::string& pdf) {
    for (const auto& w : plans_test::pdf_words(pdf))
      if (w.page == 1 && w.text == "ORBEL") return w.y1 - w.y0;
    return 0.0;
  };
  const double ordinary = gov_height(deed(101).body);
  for (const char* name : {"deedplan", "siteplan"}) {
    const std::filesystem::path path = plans_test::project_root() / "templates" / (std::string(name) + ".html");
    std::ifstream in(path, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.edit);
      std::string edited = original;
      const std::size_t at = edited.find("{{sheet_style}}");
      ASSERT_NE(at, std::string::npos);
      if (c.edit == "REMOVE") edited.erase(at, 15);
      else edited.insert(at, c.edit + "\n  ");
      std::ofstream(path, std::ios::binary | std::ios::trunc) << edited;
      vekt::testing::LogRecorder log(vekt::host::get_logger("vekt.plans"));
      HttpResponse r = std::string(name) == "deedplan" ? deed(101) : http(port_, "GET", "/plans/101/site-plan");
      std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
      if (c.refusal.empty()) {
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_GT(gov_height(r.body), ordinary * 1.3);  // the edit shows
        EXPECT_EQ(joined(plans_test::page_faults(r.body)), "");
        continue;
      }
      EXPECT_EQ(r.status, 500) << r.body.substr(0, 300);
      const auto lines = log.lines();
      const bool said = std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
        return l.first == "ERROR" && l.second.find("Template " + path.string() + ": " + c.refusal) != std::string::npos;
      });
      EXPECT_TRUE(said) << (lines.empty() ? "no log line" : lines.back().second);
    }
  }
}

TEST_F(PlanDocuments, AFrameBesideTheParcelIsRefusedAndACutOneClaimsNoMore) {
  const auto deed_in = [&](int plot, const std::string& box) {
    return http(port_, "POST", "/plans/" + std::to_string(plot) + "/deed-plan", {},
                R"({"district": "ikeja", "cadzone": "c05", "file_no": "lkn/9999", "person_name": "a", "bounding_box": )" +
                    box + "}");
  };
  HttpResponse beside = deed_in(101, "[800500, 1000500, 800600, 1000600]");
  EXPECT_EQ(beside.status, 422) << beside.body;
  EXPECT_NE(beside.body.find("the bounding box holds no part of the parcel"), std::string::npos) << beside.body;
  HttpResponse site = http(port_, "GET", "/plans/101/site-plan?bbox=800500,1000500,800600,1000600");
  EXPECT_EQ(site.status, 422) << site.body;

  // 108 is a square of 20 m legs, each labelled on its figure: an empty schedule. The page says
  // so when the frame shows the whole parcel, and not when the frame (a 1 m box 10 m east of the
  // parcel, shown at 1:250, 47.5 m wide) cuts it.
  HttpResponse whole = deed_in(108, "null");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_NE(plans_test::pdf_text(whole.body).find("All boundary legs are dimensioned on the plan."), std::string::npos);
  HttpResponse cut = deed_in(108, "[801030, 1000010, 801031, 1000011]");
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(plans_test::pdf_text(cut.body).find("All boundary legs are dimensioned"), std::string::npos);
}

TEST_F(PlanDocuments, TwoPlansAtOnceEachCarryTheirOwnParticulars) {
  HttpResponse a, b;
  std::thread ta([&] { a = deed(101, "first owner"); });
  std::thread tb([&] { b = deed(102, "second owner"); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  const std::string text_a = plans_test::pdf_text(a.body), text_b = plans_test::pdf_text(b.body);
  EXPECT_NE(text_a.find("PLOT 12A"), std::string::npos);
  EXPECT_NE(text_a.find("FIRST OWNER"), std::string::npos);
  EXPECT_EQ(text_a.find("PLOT 12B"), std::string::npos);
  EXPECT_EQ(text_a.find("SECOND OWNER"), std::string::npos);
  EXPECT_NE(text_b.find("PLOT 12B"), std::string::npos);
  EXPECT_NE(text_b.find("SECOND OWNER"), std::string::npos);
  EXPECT_EQ(text_b.find("FIRST OWNER"), std::string::npos);
  EXPECT_NE(text_b.find("T. ADEYEMI"), std::string::npos);  // 102's own surveyor
}

// Milliseconds of `n` requests to `target`, one after another.
std::vector<double> latencies(int port, const std::string& target, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    HttpResponse r = http(port, "GET", target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_LT(r.status, 300) << target;
    std::this_thread::sleep_for(50ms);  // within the tile rate limit
  }
  return ms;
}

double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(v.size())))];
}

TEST_F(PlanDocuments, TilesAndHealthStayFastWhilePlansRender) {
  // The tile of plot 101 at zoom 16, fetched once so that the rest are cache hits.
  const std::string tile = "/gis/plots/16/34076/31132.pbf";
  ASSERT_LT(http(port_, "GET", tile).status, 300);
  const double tile_alone = p95(latencies(port_, tile, 10));
  const double health_alone = p95(latencies(port_, "/gis/health/", 10));

  std::vector<std::thread> plans;
  std::vector<int> statuses(plans_test::PLAN_QUEUE, 0);
  for (std::size_t i = 0; i < plans_test::PLAN_QUEUE; ++i)
    plans.emplace_back([&, i] { statuses[i] = deed(i % 2 == 0 ? 101 : 102).status; });
  std::this_thread::sleep_for(200ms);
  const double tile_busy = p95(latencies(port_, tile, 20));
  const double health_busy = p95(latencies(port_, "/gis/health/", 20));
  for (auto& t : plans) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);

  std::printf("tile p95 %.1f ms alone, %.1f ms beside plans; health p95 %.1f ms alone, %.1f ms beside plans\n",
              tile_alone, tile_busy, health_alone, health_busy);
  EXPECT_LT(tile_busy, 200);
  EXPECT_LT(health_busy, 200);
}

}  // namespace
